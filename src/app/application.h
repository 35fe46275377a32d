// CV310VoVoApp: the application object. Its start-up reads the command line
// into the main window's start-up flags and runs the window for the whole
// life of the process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "platform/dialog_host.h"

class CV310VoVoApp {
 public:
  // Runs the main window on `host` with the arguments after the program
  // name. Returns the host's exit status; the caller ends the process.
  int InitInstance(const std::vector<std::string>& arguments, platform::DialogHost& host);

  // The main window. It lives as long as the application object: the
  // process ends without destroying either, since a job thread may still
  // reach the window until then.
  std::unique_ptr<CV310VoVoDlg> m_pMainWnd;
};

// True when the arguments hold the switch "b" or "e".
bool HasStartSwitch(const std::vector<std::string>& arguments);
