// Process entry: program-wide set-up, the choice of host, and the end of
// the process when the main window closes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/application.h"
#include "hosts/console_host.h"
#include "text/ui_text.h"

#ifdef JOV_WITH_QT
#include <QApplication>

#include "hosts/window_qt.h"
#endif

namespace {

CV310VoVoApp theApp;

#ifdef JOV_WITH_QT
bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}
#endif

// The process ends with its window, whatever a job thread is doing: no
// joining, no destructors that a worker may still be using.
[[noreturn]] void EndProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  SelectUiLanguage();
  const std::vector<std::string> arguments(argv + 1, argv + argc);

#ifdef JOV_WITH_QT
  if (HasDisplay()) {
    QApplication application(argc, argv);
    platform::QtDialogHost host;
    EndProcess(theApp.InitInstance(arguments, host));
  }
#endif

  if (!HasStartSwitch(arguments)) {
    std::fputs("jov-r: without a display only the switches b and e can run\n", stderr);
    EndProcess(2);
  }
  platform::ConsoleHost host(stdout, stderr, isatty(STDERR_FILENO) != 0);
  host.CloseAfterJob(true);
  EndProcess(theApp.InitInstance(arguments, host));
}
