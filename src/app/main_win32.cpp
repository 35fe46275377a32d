// Process entry on Windows: program-wide set-up, the common controls, the
// main window as the real dialog, and the end of the process when it
// closes.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "app/application.h"
#include "hosts/window_win32.h"
#include "text/ui_text.h"
#include "text/utf.h"

namespace {

CV310VoVoApp theApp;

// The arguments after the program name, split by the system's rules, in
// UTF-8 as the command-line reader takes them.
std::vector<std::string> CommandLineArguments() {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
  if (list == nullptr) return arguments;
  for (int i = 1; i < count; ++i) {
    const std::wstring_view argument(list[i]);
    arguments.push_back(Utf16ToUtf8(std::u16string(argument.begin(), argument.end())));
  }
  LocalFree(list);
  return arguments;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  SelectUiLanguage();

  // The progress bar is a common control.
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);

  platform::Win32DialogHost host;
  const int status = theApp.InitInstance(CommandLineArguments(), host);
  // The process ends with its window, whatever a job thread is doing.
  ExitProcess(static_cast<UINT>(status));
}
