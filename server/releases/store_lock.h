// Turns taken on the content store between creates and removals. A create
// holds it shared from its first file until its release is committed (or
// refused); a removal (a refused create taking back what it added) holds
// it alone, so that no create under way has found a content stored that is
// then removed under it: when the removal runs, every create that could
// have found the content has committed, and the database tells whether
// one lists it. An flock(2) on a file in the store, so that creates on
// every machine sharing the store take part.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace jov_server {

class StoreLock {
 public:
  enum class Mode { kShared, kAlone };

  // Waits for the lock; none with `error` set when it cannot be taken.
  static std::optional<StoreLock> Take(const std::filesystem::path& lockFile, Mode mode, std::string& error);

  StoreLock(StoreLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StoreLock& operator=(StoreLock&&) = delete;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace jov_server
