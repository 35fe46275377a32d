/*
 * Copies files into a folder tree where the SHA-256 of the bytes is the name, so equal contents
 * share one file. Put streams the source into a temporary in the store's root while hashing it,
 * and links it to its final path only when the digest is known; a reader of that path therefore
 * sees a whole file or none. Nothing is synced file by file: a caller makes its Puts, then calls
 * Sync before it relies on them. The class keeps no state but the root, so the file system settles
 * races between callers.
 */
#include "server/releases/content_store.h"
#include "server/common/file_descriptor.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "server/common/hex.h"
#include "update/md5.h"

namespace jov_server {

namespace {

namespace fs = std::filesystem;

}  // namespace

fs::path ContentStore::PathOf(const std::string& key) const { return root_ / key.substr(0, 2) / key; }

bool ContentStore::Put(const fs::path& source, StoredContent& stored, std::string& error,
                       std::uint64_t maxBytes) const {
  const auto failed = [&](const std::string& what) {
    // Reads errno, so it must run before another call can change it.
    error = what + ": " + std::strerror(errno);
    return false;
  };
  // Non-blocking: a FIFO opened for reading waits for a writer otherwise.
  const Descriptor in(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (in.Get() < 0) return failed("cannot read " + source.string());
  struct stat info {};
  if (fstat(in.Get(), &info) != 0) return failed("cannot read " + source.string());
  if (!S_ISREG(info.st_mode)) {
    error = source.string() + " is not a regular file (any more)";
    return false;
  }
  // An early refusal by the size at open; the loop counts again, because the file may still grow.
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) {
    error = source.string() + ": " + std::to_string(info.st_size) + " bytes, more than the " +
            std::to_string(maxBytes) + " a release's file may hold";
    return false;
  }
  std::error_code ec;
  // An error here is left to mkostemp, which fails when the folder is missing.
  fs::create_directories(root_, ec);
  // The temporary lives in the store itself, so that it is renamed into
  // place on the same file system; its name cannot be a content key.
  std::string temporary = (root_ / ".incoming-XXXXXX").string();
  const int outFd = mkostemp(temporary.data(), O_CLOEXEC);
  if (outFd < 0) return failed("cannot write in the store " + root_.string());
  const Descriptor out(outFd);
  // Linked into place below, never renamed: the temporary always goes.
  struct Remove {
    const std::string& path;
    ~Remove() { unlink(path.c_str()); }
  } cleanup{temporary};

  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  Md5Context md5;
  Md5Init(&md5);
  std::vector<unsigned char> buffer(1 << 20);
  stored = StoredContent{};
  for (;;) {
    const ssize_t got = read(in.Get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed("cannot read " + source.string());
    if (got == 0) break;
    // One pass feeds both digests and the copy with the same bytes, so key and MD5 fit what was
    // stored even if the source changes meanwhile. A read gives at most 1 MiB, well within the 32
    // bits passed to Md5Update.
    crypto_hash_sha256_update(&sha, buffer.data(), static_cast<unsigned long long>(got));
    Md5Update(&md5, buffer.data(), static_cast<std::uint32_t>(got));
    if (!WriteAll(out.Get(), buffer.data(), static_cast<std::size_t>(got))) {
      return failed("cannot write in the store " + root_.string());
    }
    stored.size += static_cast<std::uint64_t>(got);
    if (stored.size > maxBytes) {
      error = source.string() + " grew past " + std::to_string(maxBytes) + " bytes while it was copied";
      return false;
    }
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&sha, digest);
  Md5Final(&md5);
  std::memcpy(stored.md5.data(), md5.digest, stored.md5.size());
  stored.key = HexOf(digest, sizeof digest);

  const fs::path target = PathOf(stored.key);
  if (fs::exists(target, ec)) {
    stored.alreadyStored = true;
    return true;
  }
  // mkostemp creates the file with mode 0600, but other users, such as a web server's, need to
  // read it. Set before link, so the name never appears with the narrower mode.
  if (fchmod(out.Get(), 0644) != 0) return failed("cannot write in the store");
  fs::create_directories(target.parent_path(), ec);
  if (ec) {
    error = "cannot make " + target.parent_path().string() + ": " + ec.message();
    return false;
  }
  // Never over a file stored meanwhile by another: its bytes are the same.
  if (link(temporary.c_str(), target.c_str()) != 0) {
    if (errno != EEXIST) return failed("cannot store " + target.string());
    stored.alreadyStored = true;  // the other's, not this call's to take back
  }
  return true;
}

bool ContentStore::Remove(const std::string& key, std::string& error) const {
  if (unlink(PathOf(key).c_str()) != 0 && errno != ENOENT) {
    error = "cannot remove " + PathOf(key).string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool ContentStore::Sync(std::string& error) const {
  const Descriptor root(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.Get() < 0 || syncfs(root.Get()) != 0) {
    error = "cannot sync the store " + root_.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace jov_server
