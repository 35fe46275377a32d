// Watches the progress controls of the tool's main window from another
// process, as a Windows user would see them: run under wine beside the tool,
// it prints one line whenever the bar, its range, the entry label or the
// bytes line changed:
//   <bar position> <bar maximum> <label>\t<bytes line>
//   jov-window-probe <window title> <seconds>
// It waits up to <seconds> for the window, writes "probe.ready" in its
// working folder once it samples, and ends when the window is gone (its
// last line is the window's last state) or <seconds> after it began.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "resource.h"

namespace {

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                       nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// The window lives in another process: every message may wait on its
// thread, which is busy at times; a sample that does not come in time is
// skipped.
bool Ask(HWND control, UINT message, WPARAM wParam, LPARAM lParam, DWORD_PTR* result) {
  return SendMessageTimeoutW(control, message, wParam, lParam, SMTO_ABORTIFHUNG, 1000, result) != 0;
}

bool TextOf(HWND control, std::wstring* text) {
  wchar_t buffer[256] = {};
  DWORD_PTR length = 0;
  if (!Ask(control, WM_GETTEXT, sizeof buffer / sizeof buffer[0], reinterpret_cast<LPARAM>(buffer), &length)) {
    return false;
  }
  text->assign(buffer, length);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: jov-window-probe <window title> <seconds>\n");
    return 2;
  }
  const DWORD limit = static_cast<DWORD>(_wtoi(argv[2])) * 1000;
  const DWORD start = GetTickCount();

  HWND window = nullptr;
  for (; window == nullptr && GetTickCount() - start < limit; Sleep(50)) {
    window = FindWindowW(nullptr, argv[1]);
  }
  if (window == nullptr) {
    std::fprintf(stderr, "no window titled as asked\n");
    return 1;
  }
  HWND bar = GetDlgItem(window, IDC_PROGRESS);
  HWND label = GetDlgItem(window, IDC_PROGRESS_LABEL);
  HWND info = GetDlgItem(window, IDC_TRANSFER_INFO);
  if (bar == nullptr || label == nullptr || info == nullptr) {
    std::fprintf(stderr, "the window lacks the progress controls\n");
    return 1;
  }
  if (FILE* ready = _wfopen(L"probe.ready", L"w")) std::fclose(ready);

  std::string last;
  while (IsWindow(window) && GetTickCount() - start < limit) {
    Sleep(10);
    DWORD_PTR position = 0;
    DWORD_PTR maximum = 0;
    std::wstring labelText;
    std::wstring infoText;
    if (!Ask(bar, PBM_GETPOS, 0, 0, &position) || !Ask(bar, PBM_GETRANGE, FALSE, 0, &maximum) ||
        !TextOf(label, &labelText) || !TextOf(info, &infoText)) {
      continue;
    }
    std::string line = std::to_string(static_cast<int>(position)) + " " + std::to_string(static_cast<int>(maximum)) +
                       " " + Utf8(labelText) + "\t" + Utf8(infoText) + "\n";
    if (line != last) {
      std::fputs(line.c_str(), stdout);
      std::fflush(stdout);
      last = line;
    }
  }
  return 0;
}
