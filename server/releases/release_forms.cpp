/*
 * Prepares a release's smaller forms in one pass: a compressed form per distinct content, and
 * patches from the files that base releases hold at the same path. MakeReleaseForms maps contents
 * from the store and hands them to a FormBatch, which encodes into temporaries and publishes them
 * once at the end. Since a new form has no final name before that, the pass keeps its own record
 * of what it has tried. The store lock is held shared through publishing.
 */
#include "server/releases/release_forms.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "server/common/hex.h"
#include "server/releases/content_forms.h"
#include "server/releases/form_encoder.h"
#include "server/releases/store_lock.h"

namespace jov_server {

namespace {

namespace fs = std::filesystem;

// The releases whose files become bases: the ones the groups follow now
// and the `count` made last before `releaseId`.
std::optional<std::set<std::int64_t>> BaseReleases(Storage& storage, std::int64_t releaseId, int count) {
  const auto groups = storage.Groups();
  const auto releases = storage.Releases();
  // No value means a failed read; an empty set means there is simply nothing to patch from.
  if (!groups || !releases) return std::nullopt;
  std::set<std::int64_t> bases;
  for (const DeviceGroup& group : *groups) {
    if (group.releaseId && *group.releaseId != releaseId) bases.insert(*group.releaseId);
  }
  std::vector<std::int64_t> earlier;
  for (const ReleaseRecord& release : *releases) {
    if (release.id < releaseId) earlier.push_back(release.id);
  }
  // Newest first, so the loop below takes the highest numbers. For release 9 with a count of 3,
  // releases 2, 5, 6 and 8 before it and a group on 2, the loop adds 8, 6 and 5 to the group's 2.
  // The set drops a number found both ways.
  std::sort(earlier.rbegin(), earlier.rend());
  for (std::size_t i = 0; i < earlier.size() && i < static_cast<std::size_t>(count); ++i) bases.insert(earlier[i]);
  return bases;
}

// Forms written into temporaries of the store and linked into place
// together once they are durable: a form under its name is always whole.
class FormBatch {
 public:
  explicit FormBatch(const ContentStore& store) : store_(store) {}
  FormBatch(const FormBatch&) = delete;
  FormBatch& operator=(const FormBatch&) = delete;
  // Publishing gives a form a second name by a hard link, so the temporary name can go in every
  // case and a published form stays.
  ~FormBatch() {
    for (const auto& [temporary, target] : pending_) unlink(temporary.c_str());
  }

  // Encodes one form; kMade queues it under `target`.
  EncodeResult Make(std::span<const unsigned char> content, const std::span<const unsigned char>* base,
                    std::uint64_t limit, const fs::path& target, std::uint64_t& written, std::string& error) {
    // Made in the store's root because a hard link cannot cross file systems.
    std::string temporary = (store_.Root() / ".incoming-XXXXXX").string();
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
      error = "cannot write in the store " + store_.Root().string() + ": " + std::strerror(errno);
      return EncodeResult::kFailed;
    }
    EncodeResult result = EncodeForm(content, base, fd, limit, written, error);
    // mkostemp creates the file for its owner alone (0600); 0644 lets other users read the form.
    if (result == EncodeResult::kMade && fchmod(fd, 0644) != 0) result = EncodeResult::kFailed;
    // close comes first in the test so that the descriptor is released whatever the result, and a
    // late write error still turns a made form into a failed one.
    if (close(fd) != 0 && result == EncodeResult::kMade) {
      error = "cannot write in the store: " + std::string(std::strerror(errno));
      result = EncodeResult::kFailed;
    }
    if (result == EncodeResult::kMade) {
      pending_.emplace_back(temporary, target);
    } else {
      unlink(temporary.c_str());
    }
    return result;
  }

  bool Publish(std::string& error) {
    if (pending_.empty()) return true;
    // The bytes are synced before they get their names and the names after, so a crash in between
    // cannot leave a name on a partial form.
    if (!store_.Sync(error)) return false;
    for (const auto& [temporary, target] : pending_) {
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      // A form made meanwhile by another create holds the same bytes.
      if (ec || (link(temporary.c_str(), target.c_str()) != 0 && errno != EEXIST)) {
        error = "cannot store " + target.string() + ": " + (ec ? ec.message() : std::strerror(errno));
        return false;
      }
    }
    return store_.Sync(error);
  }

 private:
  const ContentStore& store_;
  std::vector<std::pair<std::string, fs::path>> pending_;
};

// Doubles as the test for a form that exists already: none when the path is missing or is not a
// regular file.
std::optional<std::uint64_t> SizeOf(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

bool MakeReleaseForms(Storage& storage, const ContentStore& store, std::int64_t releaseId,
                      const FormSettings& settings, FormReport& report, std::string& error) {
  const auto started = std::chrono::steady_clock::now();
  // Held shared, as a create's copy is: a prune waits for the forms.
  const std::optional<StoreLock> shared = StoreLock::Take(store.LockFile(), StoreLock::Mode::kShared, error);
  if (!shared) return false;
  const auto files = storage.ReleaseFiles(releaseId);
  const auto bases = BaseReleases(storage, releaseId, settings.patchBases);
  if (!files || !bases) {
    error = "cannot read the releases: " + storage.LastError();
    return false;
  }
  // Each path's earlier files, by base release.
  std::map<std::string, std::vector<ReleaseFile>> earlier;
  for (const std::int64_t base : *bases) {
    const auto baseFiles = storage.ReleaseFiles(base);
    if (!baseFiles) {
      error = "cannot read the releases: " + storage.LastError();
      return false;
    }
    for (const ReleaseFile& file : *baseFiles) earlier[file.path].push_back(file);
  }
  report.bases = bases->size();

  FormBatch batch(store);
  std::map<std::string, std::uint64_t> fallbacks;  // per content: what a tool gets without a patch
  std::set<std::string> pairs;                     // patches tried in this release
  for (const ReleaseFile& file : *files) {
    if (file.size == 0) continue;
    std::optional<MappedStoreFile> target;
    // Maps the file on first need and keeps it for the patches, so a file whose forms all exist is
    // never opened.
    const auto mapTarget = [&] {
      if (!target) target = MappedStoreFile::Open(store.PathOf(file.content), error);
      return target.has_value();
    };
    // Starts at the full size. For a content seen at an earlier path emplace changes nothing, and
    // `known` points to the size settled then.
    auto [known, firstOfContent] = fallbacks.emplace(file.content, file.size);
    const fs::path compressedPath = CompressedFormPath(store.Root(), file.content);
    if (!firstOfContent) {
      // Its compressed form was seen at an earlier path.
    } else if (const auto existing = SizeOf(compressedPath)) {
      ++report.alreadyMade;
      known->second = *existing;
    } else {
      if (!mapTarget()) return false;
      std::uint64_t written = 0;
      switch (batch.Make(target->Bytes(), nullptr, KeptWhenAtMost(file.size), compressedPath, written, error)) {
        case EncodeResult::kFailed: return false;
        case EncodeResult::kNotSmaller: ++report.notSmaller; break;
        case EncodeResult::kMade:
          ++report.compressed;
          report.compressedBytes += written;
          report.compressedOf += file.size;
          known->second = written;
          break;
      }
    }
    // A patch is measured against what a device could get without it: for a 1000-byte file with a
    // 400-byte compressed form the limit comes from 400, and from 1000 when no compressed form was
    // kept.
    const std::uint64_t fallback = known->second;
    const auto found = earlier.find(file.path);
    if (found == earlier.end()) continue;
    for (const ReleaseFile& base : found->second) {
      if (base.content == file.content || base.size == 0) continue;
      const std::string baseMd5 = HexOf(reinterpret_cast<const std::uint8_t*>(base.md5.data()), base.md5.size());
      // A pair can recur when several bases hold the same file or one content sits at two paths;
      // it is tried and counted once. The look at the disk below would miss a patch that is still
      // waiting in the batch.
      if (!pairs.insert(file.content + "/" + baseMd5).second) continue;
      if (base.size > settings.maxPatchedBytes || file.size > settings.maxPatchedBytes) {
        ++report.tooLarge;
        continue;
      }
      const fs::path patchPath = PatchPath(store.Root(), file.content, baseMd5);
      if (SizeOf(patchPath)) {
        ++report.alreadyMade;
        continue;
      }
      if (!mapTarget()) return false;
      const std::optional<MappedStoreFile> baseBytes = MappedStoreFile::Open(store.PathOf(base.content), error);
      if (!baseBytes) return false;
      const std::span<const unsigned char> baseSpan = baseBytes->Bytes();
      std::uint64_t written = 0;
      switch (batch.Make(target->Bytes(), &baseSpan, KeptWhenAtMost(fallback), patchPath, written, error)) {
        case EncodeResult::kFailed: return false;
        case EncodeResult::kNotSmaller: ++report.notSmaller; break;
        case EncodeResult::kMade:
          ++report.patches;
          report.patchBytes += written;
          report.patchedOf += file.size;
          break;
      }
    }
  }
  const bool published = batch.Publish(error);
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return published;
}

}  // namespace jov_server
