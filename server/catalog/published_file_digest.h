// Content digests of published files: the MD5 the tool checks a file with,
// and the revision tag derived from it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace jov_server {

using Md5Digest = std::array<std::uint8_t, 16>;
using RevisionTag = std::array<std::uint8_t, 15>;

// MD5 of everything readable from `fd`, from its start. Returns false and
// says why in `error` when a read fails.
bool Md5OfDescriptor(int fd, Md5Digest& digest, std::string& error);

// The revision tag: the first 15 hexadecimal digits of the MD5, so that it
// changes with the content and stays readable in a hex dump of ver.dat.
RevisionTag RevisionTagOf(const Md5Digest& digest);

}  // namespace jov_server
