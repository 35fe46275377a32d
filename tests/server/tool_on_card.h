// The real tool (console host) on a card against the server on the tool's
// loopback port: the account it logs in with, the card made ready for it,
// and a run of it. Shared by the tests that drive the tool end to end.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/process.h"
#include "support/temp_card.h"

namespace server_testing {

// The tool reads a serial of 9 characters and a password of at most 19.
inline constexpr const char* kToolSerial = "123456789";
inline constexpr const char* kToolPassword = "e2e-password-7";

// The tool and its credentials on the card.
inline void PutToolOnCard(testing_support::TempCard& card) {
  std::filesystem::copy_file(JOV_E2E_BINARY, card.Root() / "jov-r");
  card.Write("pass.ini", std::string("serial=") + kToolSerial + "\r\npass=" + kToolPassword + "\r\n");
}

// Runs the card's tool with `flag`, without a display, its profile on the
// card; `environment` adds or removes variables for this run.
inline testing_support::ProcessResult RunTool(const testing_support::TempCard& card, const std::string& flag,
                                              const std::map<std::string, std::optional<std::string>>& environment = {}) {
  testing_support::ProcessOptions options;
  options.workingDirectory = card.Root();
  options.environment = {{"DISPLAY", std::nullopt},
                         {"WAYLAND_DISPLAY", std::nullopt},
                         {"LC_ALL", std::string("C")},
                         {"XDG_DATA_HOME", (card.Root() / ".userdata").string()}};
  for (const auto& [name, value] : environment) options.environment[name] = value;
  return testing_support::RunProcess(card.Root() / "jov-r", {flag}, options);
}

}  // namespace server_testing
