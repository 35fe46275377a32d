/*
 * Walks a folder tree and sorts what it finds into files that can be published and problems that
 * name the rest. ListReleaseFolder takes an entry that is not a plain folder through FileOf, which
 * settles the file on disk, and then through PublishedPathOf, which settles the name. A refused
 * entry does not end the walk, so one run reports the problems together, and MakeRelease refuses a
 * folder with any problem.
 */
#include "server/releases/release_folder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/catalog/published_path.h"

namespace jov_server {

namespace {

namespace fs = std::filesystem;

// Compares path text only, so both paths must be canonical already. With root /r, /r/a/b gives
// "a/b" and is inside, /x/f gives "../x/f" and is outside, and /r itself gives "." and is outside.
bool Inside(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

std::string KindOf(fs::file_type type) {
  switch (type) {
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::block:
    case fs::file_type::character: return "a device";
    default: return "not a regular file";
  }
}

// The regular file an entry stands for, or why there is none.
bool FileOf(const fs::directory_entry& entry, const fs::path& canonicalRoot, fs::path& file, std::string& problem) {
  std::error_code ec;
  // Asks about the entry itself; a status that followed links would make a link look like its
  // target.
  const fs::file_status own = entry.symlink_status(ec);
  if (ec) {
    problem = "cannot be read: " + ec.message();
    return false;
  }
  if (fs::is_regular_file(own)) {
    file = entry.path();
    return true;
  }
  if (!fs::is_symlink(own)) {
    problem = KindOf(own.type()) + ", which a release cannot hold";
    return false;
  }
  const fs::path target = fs::canonical(entry.path(), ec);
  if (ec) {
    problem = "a link to nothing (" + fs::read_symlink(entry.path(), ec).string() + ")";
    return false;
  }
  if (!Inside(target, canonicalRoot)) {
    problem = "a link that leads out of the folder (to " + target.string() + ")";
    return false;
  }
  const fs::file_status led = fs::status(target, ec);
  if (ec || !fs::is_regular_file(led)) {
    problem = ec ? "cannot be read: " + ec.message()
                 : fs::is_directory(led) ? std::string("a link to a folder, which is not followed")
                                         : "a link to " + KindOf(led.type()) + ", which a release cannot hold";
    return false;
  }
  file = target;
  return true;
}

}  // namespace

ReleaseFolder ListReleaseFolder(const fs::path& root, const ManifestRules& rules) {
  ReleaseFolder folder;
  std::error_code ec;
  // A failure here leaves an empty path, which the iterator then fails to open, so the one check
  // below covers both calls.
  const fs::path canonicalRoot = fs::canonical(root, ec);
  fs::recursive_directory_iterator it(canonicalRoot, ec);
  if (ec) {
    folder.problems.push_back(root.string() + ": " + ec.message());
    return folder;
  }
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path relative = it->path().lexically_relative(canonicalRoot);
    const std::string relativeText = relative.generic_string();
    // Kept apart from ec, so that a failed status is not taken for a failed step of the walk.
    std::error_code statusError;
    // is_directory follows links, so the second test leaves a linked folder to FileOf, which
    // refuses it.
    if (it->is_directory(statusError) && !it->is_symlink(statusError)) {
      // A folder that cannot be entered would end the whole walk.
      if (access(it->path().c_str(), R_OK | X_OK) != 0) {
        folder.problems.push_back(relativeText + "/: " + std::strerror(errno));
        it.disable_recursion_pending();
      }
      continue;
    }
    ReleaseSource source;
    std::string problem;
    if (!FileOf(*it, canonicalRoot, source.file, problem)) {
      folder.problems.push_back(relativeText + ": " + problem);
      continue;
    }
    std::vector<std::string> components;
    for (const auto& part : relative) components.push_back(part.string());
    source.publishedPath = PublishedPathOf(components, problem);
    if (!problem.empty()) {
      folder.problems.push_back(relativeText + ": " + problem);
      continue;
    }
    source.useManifest = rules.UseManifest(relativeText);
    folder.files.push_back(std::move(source));
  }
  // A failed step turns the iterator into the end one, which ends the loop by itself, so ec has to
  // be looked at again here.
  if (ec) folder.problems.push_back(root.string() + ": the walk stopped: " + ec.message());
  std::sort(folder.files.begin(), folder.files.end(),
            [](const ReleaseSource& a, const ReleaseSource& b) { return a.publishedPath < b.publishedPath; });
  return folder;
}

}  // namespace jov_server
