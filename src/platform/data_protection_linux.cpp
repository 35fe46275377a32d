// Linux has no per-user protection service like CryptProtectData, so a
// random key kept in the user's own data folder stands in for it: a blob is
// a fresh nonce followed by the secretbox (XSalsa20-Poly1305) of the data
// under that key. The key never leaves the computer; without it a blob,
// e.g. on a card taken elsewhere, cannot be read.

#include "platform/data_protection.h"
#include "platform/make_folder.h"
#include "platform/xdg_base_folder.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char* kFolderName = "jov-r";
constexpr const char* kKeyFileName = "password.key";

// The key, wiped when it goes out of scope.
struct Key {
  unsigned char bytes[crypto_secretbox_KEYBYTES];
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string KeyFolder() {
  const std::string dataHome = platform::XdgBaseFolder("XDG_DATA_HOME", ".local/share");
  return dataHome.empty() ? std::string() : dataHome + "/" + kFolderName;
}

// Reads the key file. A file that is not a plain file of this user with
// mode 0600 and exactly the key's size is not used: someone else may have
// read or planted it.
bool ReadKey(const std::string& path, Key* key) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
            (info.st_mode & 07777) == 0600 && info.st_size == static_cast<off_t>(sizeof key->bytes);
  if (ok) ok = read(fd, key->bytes, sizeof key->bytes) == static_cast<ssize_t>(sizeof key->bytes);
  close(fd);
  return ok;
}

// Writes a new random key under a temporary name and links it into place,
// so that a half-written key is never seen and two first uses at the same
// time end with one key.
bool CreateKey(const std::string& folder, const std::string& path) {
  if (!platform::MakePrivateFolderTree(folder) || chmod(folder.c_str(), 0700) != 0) return false;
  std::string temporary = path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return false;
  Key key;
  randombytes_buf(key.bytes, sizeof key.bytes);
  const bool written = fchmod(fd, 0600) == 0 &&
                       write(fd, key.bytes, sizeof key.bytes) == static_cast<ssize_t>(sizeof key.bytes) &&
                       fsync(fd) == 0;
  const bool closed = close(fd) == 0;
  const bool linked = written && closed && (link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
  unlink(temporary.c_str());
  return linked;
}

bool LoadKey(bool createIfMissing, Key* key) {
  if (!SodiumReady()) return false;
  const std::string folder = KeyFolder();
  if (folder.empty()) return false;
  const std::string path = folder + "/" + kKeyFileName;
  if (ReadKey(path, key)) return true;
  if (!createIfMissing) return false;
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0) return false;  // present but unusable: leave it to the user
  return CreateKey(folder, path) && ReadKey(path, key);
}

}  // namespace

namespace platform {

bool ProtectData(std::string_view data, std::string* blob) {
  Key key;
  if (!LoadKey(true, &key)) return false;
  std::vector<unsigned char> out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + data.size());
  unsigned char* nonce = out.data();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  static const unsigned char kNothing = 0;  // an empty text may have no storage
  const auto* plain = data.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(data.data());
  if (crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES, plain, data.size(), nonce, key.bytes) != 0) {
    return false;
  }
  blob->assign(reinterpret_cast<const char*>(out.data()), out.size());
  return true;
}

bool UnprotectData(std::string_view blob, std::string* data) {
  constexpr std::size_t kOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  if (blob.size() < kOverhead) return false;
  Key key;
  if (!LoadKey(false, &key)) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  std::vector<unsigned char> plain(blob.size() - kOverhead + 1);  // never without storage
  const bool opened = crypto_secretbox_open_easy(plain.data(), in + crypto_secretbox_NONCEBYTES,
                                                 blob.size() - crypto_secretbox_NONCEBYTES, in, key.bytes) == 0;
  if (opened) data->assign(reinterpret_cast<const char*>(plain.data()), blob.size() - kOverhead);
  sodium_memzero(plain.data(), plain.size());
  return opened;
}

}  // namespace platform
