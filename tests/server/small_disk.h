// A small tmpfs of the test's own, to be the server's logs folder when it
// is full, read-only or gone. Mounting needs root and a mount namespace
// of the test process's own, entered before main: a thread that unshares
// later moves alone, and the threads the server starts would still see
// the machine's mounts. Every mount is private to the namespace, so
// nothing reaches the machine's own.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace server_testing {

// "" once this process has a mount namespace of its own, else why not.
inline std::string EnterPrivateMountNamespace() {
  if (geteuid() != 0) return "mounting a small disk needs root";
  if (unshare(CLONE_NEWNS) != 0) return std::string("cannot unshare the mount namespace: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make the mounts private: ") + std::strerror(errno);
  }
  return "";
}

// Static initialisation runs on the main thread before any test starts one.
inline const std::string kNoSmallDisk = EnterPrivateMountNamespace();

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` at `folder`, made if need be, with more
  // mount options when given.
  SmallDisk(std::filesystem::path folder, std::size_t bytes, const std::string& moreOptions = "")
      : folder_(std::move(folder)),
        options_("size=" + std::to_string(bytes) + (moreOptions.empty() ? "" : "," + moreOptions)) {
    std::filesystem::create_directories(folder_);
    Mount();
  }
  ~SmallDisk() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Writes a file until the disk is full.
  void Fill() const {
    const int fd = open(Filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot make the filler: " + std::string(std::strerror(errno)));
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    const int error = errno;
    close(fd);
    if (error != ENOSPC) throw std::runtime_error("the filler stopped early: " + std::string(std::strerror(error)));
  }
  void Unfill() const { std::filesystem::remove(Filler()); }

  void SetReadOnly(bool readOnly) const {
    const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
    if (mount("tmpfs", folder_.c_str(), "tmpfs", flags, options_.c_str()) != 0) Fail("remount");
  }

  // No file can be made in the folder `relative` names (and none removed),
  // root's own writes included, while the disk has room.
  void SetImmutable(const std::string& relative, bool immutable) const {
    const int fd = open((folder_ / relative).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    const bool set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                     (flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL,
                      ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0) close(fd);
    if (!set) Fail("change the immutable flag of");
  }

  // Away and back: the folder below it stays (empty, on the file system
  // around it), as a mount point does when its shared mount is lost.
  void Unmount() {
    if (umount2(folder_.c_str(), MNT_DETACH) != 0) Fail("unmount");
    mounted_ = false;
  }
  void Mount() {
    if (mount("tmpfs", folder_.c_str(), "tmpfs", 0, options_.c_str()) != 0) Fail("mount");
    mounted_ = true;
  }
  // The folder itself gone, and back with a fresh disk.
  void Remove() {
    Unmount();
    std::filesystem::remove(folder_);
  }
  void Restore() {
    std::filesystem::create_directories(folder_);
    Mount();
  }

 private:
  std::filesystem::path Filler() const { return folder_ / "filler"; }
  [[noreturn]] void Fail(const char* what) const {
    throw std::runtime_error(std::string("cannot ") + what + " " + folder_.string() + ": " + std::strerror(errno));
  }

  std::filesystem::path folder_;
  std::string options_;
  bool mounted_ = false;
};

}  // namespace server_testing
