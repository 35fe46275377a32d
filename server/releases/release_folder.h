// The files of a folder a release is made from, named and checked as the
// catalog would publish them, but stricter: a release is kept for good, so
// every entry is either a regular file below the folder or named as a
// problem. A symbolic link is taken when it leads to a regular file inside
// the folder (the link's own path is published); one leading out of the
// folder, to nothing, or to a folder, and any FIFO, socket or device, is
// refused by name. Nothing is read here: the content store reads each file
// once, as it copies it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "server/catalog/manifest_rules.h"

namespace jov_server {

struct ReleaseSource {
  std::string publishedPath;
  std::filesystem::path file;  // a regular file inside the folder, no link left to follow
  bool useManifest = false;
};

struct ReleaseFolder {
  std::vector<ReleaseSource> files;  // by published path
  std::vector<std::string> problems;  // "relative path: why"
};

ReleaseFolder ListReleaseFolder(const std::filesystem::path& root, const ManifestRules& rules);

}  // namespace jov_server
