// Builds update-list replies and ver.dat records byte by byte, as the server
// sends them and the card keeps them. Header-only: link jov_update.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "update/md5.h"

namespace testing_support {

inline std::string Md5Of(const std::string& content) {
  Md5Context context;
  Md5Init(&context);
  Md5Update(&context, reinterpret_cast<const unsigned char*>(content.data()),
            static_cast<std::uint32_t>(content.size()));
  Md5Final(&context);
  return std::string(reinterpret_cast<const char*>(context.digest), 16);
}

struct ListFile {
  std::string path;     // "\" between folders
  std::string content;  // what the server serves
  std::string revision = "rev1";
  std::uint8_t useManifest = 0;
};

// One 284-byte record; the wire holds `size` big-endian, ver.dat little-endian.
inline std::string ListRecord(const ListFile& file, bool wire, const std::string& digest) {
  std::string bytes(284, '\0');
  bytes.replace(0, std::min<std::size_t>(file.path.size(), 247), file.path.substr(0, 247));
  const auto size = static_cast<std::uint32_t>(file.content.size());
  for (int i = 0; i < 4; ++i) bytes[248 + i] = static_cast<char>(size >> (wire ? 24 - 8 * i : 8 * i));
  bytes.replace(252, 15, (file.revision + std::string(15, '\0')).substr(0, 15));
  bytes[267] = static_cast<char>(file.useManifest);
  bytes.replace(268, 16, digest);
  return bytes;
}

inline std::string ListReply(const std::vector<ListFile>& files) {
  const auto count = static_cast<unsigned>(files.size());
  std::string reply = {'L', '0', static_cast<char>(count >> 8), static_cast<char>(count & 0xFF)};
  for (const auto& file : files) reply += ListRecord(file, true, Md5Of(file.content));
  return reply;
}

// ver.dat as a successful update of `files` leaves it.
inline std::string Manifest(const std::vector<ListFile>& files) {
  std::string bytes;
  for (const auto& file : files) bytes += ListRecord(file, false, Md5Of(file.content));
  return bytes;
}

}  // namespace testing_support
