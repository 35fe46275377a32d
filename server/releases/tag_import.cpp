/*
 * Turns a tag file into a list of devices, checking each line as it comes and stopping at the
 * first bad one. Earlier devices stay in `devices` after a failure, so a caller may use the list
 * only when the answer is true.
 */
#include "server/releases/tag_import.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "server/auth/accounts.h"
#include "server/releases/group_rule.h"

namespace jov_server {

bool ReadTagFile(const std::filesystem::path& file, std::vector<DeviceTags>& devices, std::string& error) {
  devices.clear();
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot read " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  std::set<std::string> seen;
  std::string line;
  // Counts skipped lines too, so the number in an error is the line an editor shows.
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string serial;
    if (!(words >> serial) || serial.front() == '#') continue;
    const std::string where = file.string() + " line " + std::to_string(number) + ": ";
    if (!IsValidSerial(serial)) {
      error = where + "not a serial number: " + serial.substr(0, 64);
      return false;
    }
    if (!seen.insert(serial).second) {
      error = where + serial + " is listed twice";
      return false;
    }
    DeviceTags device{serial, {}};
    for (std::string word; words >> word;) {
      const std::size_t equals = word.find('=');
      const std::string name = word.substr(0, equals);
      // Without '=' the position is npos, and npos + 1 would wrap to 0 and take the whole word as
      // the value.
      const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
      if (equals == std::string::npos || !IsTagWord(name) || !IsTagWord(value) || name == "serial") {
        error = where + "\"" + word.substr(0, 140) + "\" is not a tag NAME=VALUE";
        return false;
      }
      device.tags.emplace_back(name, value);
    }
    if (device.tags.empty()) {
      error = where + serial + " has no tag";
      return false;
    }
    devices.push_back(std::move(device));
  }
  // getline stops the same way at the end and at a read error; without this check a half-read file
  // would pass as whole.
  if (in.bad()) {
    error = "cannot read " + file.string();
    return false;
  }
  return true;
}

}  // namespace jov_server
