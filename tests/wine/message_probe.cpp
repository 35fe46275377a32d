// Reads the tool's message boxes from another process, as a user reads
// them, and dismisses each with its OK button: run under wine beside the
// tool, it prints the text of every box titled <box title> followed by a
// line "--", until the window titled <main title> is gone.
//   jov-message-probe <main title> <box title> <seconds>
// It waits up to <seconds> for the main window; it ends with status 1 when
// that never came or was still there after <seconds>.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                       nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// A message box is a dialog whose text is in its static controls (the
// icon's has none).
BOOL CALLBACK CollectText(HWND child, LPARAM collected) {
  wchar_t className[32] = {};
  GetClassNameW(child, className, sizeof className / sizeof className[0]);
  if (lstrcmpiW(className, L"Static") != 0) return TRUE;
  wchar_t buffer[4096] = {};
  DWORD_PTR length = 0;
  if (SendMessageTimeoutW(child, WM_GETTEXT, sizeof buffer / sizeof buffer[0], reinterpret_cast<LPARAM>(buffer),
                          SMTO_ABORTIFHUNG, 2000, &length) != 0 &&
      length > 0) {
    *reinterpret_cast<std::wstring*>(collected) += std::wstring(buffer, length);
  }
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: jov-message-probe <main title> <box title> <seconds>\n");
    return 2;
  }
  _setmode(_fileno(stdout), _O_BINARY);  // "\n" as it is, for the reader on Linux
  const DWORD limit = static_cast<DWORD>(_wtoi(argv[3])) * 1000;
  const DWORD start = GetTickCount();

  HWND window = nullptr;
  for (; window == nullptr && GetTickCount() - start < limit; Sleep(50)) {
    window = FindWindowW(nullptr, argv[1]);
  }
  if (window == nullptr) {
    std::fprintf(stderr, "no window titled as asked\n");
    return 1;
  }
  while (IsWindow(window)) {
    if (GetTickCount() - start >= limit) {
      std::fprintf(stderr, "the window was still there\n");
      return 1;
    }
    Sleep(50);
    // "#32770": the dialog class, whose windows message boxes are.
    HWND box = FindWindowW(L"#32770", argv[2]);
    if (box == nullptr || box == window || !IsWindowVisible(box)) continue;
    std::wstring text;
    EnumChildWindows(box, &CollectText, reinterpret_cast<LPARAM>(&text));
    std::printf("%s\n--\n", Utf8(text).c_str());
    std::fflush(stdout);
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    for (DWORD waited = 0; IsWindow(box) && waited < 10000; waited += 50) Sleep(50);
  }
  return 0;
}
