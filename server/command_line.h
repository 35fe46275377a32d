// The command line of jov-update-server.
#pragma once

#include <string>
#include <vector>

#include "server/server_settings.h"

namespace jov_server {

enum class Command { kServe, kAddAccount, kImportAccounts, kSetAdminPassword, kDevices, kHelp };

struct CommandLine {
  Command command = Command::kHelp;
  ServerSettings settings;  // serve
  std::string serial;       // add-account; the database is settings.database
  std::string importFrom;   // import-accounts
  bool json = false;        // devices
};

// Reads the arguments after the program name. False with a message when
// they are not understood.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error);

std::string UsageText();

}  // namespace jov_server
