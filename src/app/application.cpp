/*
 * Turns the command-line switches into start-up flags on the dialog, then hands it to the host.
 * The flags must be set before RunModal, because the dialog reads them while it initialises.
 */
#include "app/application.h"

#include "app/command_line.h"

int CV310VoVoApp::InitInstance(const std::vector<std::string>& arguments, platform::DialogHost& host) {
  m_pMainWnd = std::make_unique<CV310VoVoDlg>();
  CV310VoVoDlg* dialog = m_pMainWnd.get();

  CCustomCommandLineInfo commandLine;
  for (const std::string& argument : arguments) commandLine.ParseParam(argument);
  // This switch leaves m_batch alone, so UpdateJobThread posts no restart message unless "b" is
  // given too.
  if (commandLine.m_finishSelfUpdateSwitch != 0) {
    dialog->m_finishSelfUpdate = true;
    dialog->m_autoStart = true;
  }
  if (commandLine.m_batchSwitch != 0) {
    dialog->m_autoStart = true;
    dialog->m_batch = true;
  }
  return host.RunModal(*dialog);
}

bool HasStartSwitch(const std::vector<std::string>& arguments) {
  CCustomCommandLineInfo commandLine;
  for (const std::string& argument : arguments) commandLine.ParseParam(argument);
  return commandLine.m_batchSwitch != 0 || commandLine.m_finishSelfUpdateSwitch != 0;
}
