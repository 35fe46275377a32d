// Builds update-list replies and ver.dat records byte by byte, as the server
// sends them and the card keeps them. Header-only: link jov_update.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/list_record.h"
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
  const auto size = static_cast<std::uint32_t>(file.content.size());
  std::string bytes = EncodeListRecord(file.path, size, file.revision, false, digest);
  bytes[offsetof(UpdateListEntry, useManifest)] = static_cast<char>(file.useManifest);
  if (!wire) std::reverse(bytes.begin() + 248, bytes.begin() + 252);
  return bytes;
}

inline std::string ListReply(const std::vector<ListFile>& files) {
  std::string reply = ListReplyHeader(files.size());
  reply[1] = '0';  // the unused byte: anything goes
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
