// The bulk form of device tags, for a maker's import: one device per line,
// "SERIAL NAME=VALUE [NAME=VALUE...]", blank lines and "#" comments
// skipped. The whole file is read and checked before anything is stored.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace jov_server {

struct DeviceTags {
  std::string serial;
  std::vector<std::pair<std::string, std::string>> tags;
};

// False with `error` naming the line when the file cannot be read or a
// line is not of the form above.
bool ReadTagFile(const std::filesystem::path& file, std::vector<DeviceTags>& devices, std::string& error);

}  // namespace jov_server
