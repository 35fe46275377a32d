// jov-sign: the maker's signing of a client build for Linux.
//
//   jov-sign keygen SECRET_KEY_FILE PUBLIC_KEY_FILE
//   jov-sign sign SECRET_KEY_FILE FILE
//   jov-sign verify PUBLIC_KEY FILE
//
// Keys are kept as hexadecimal text. The public key is what the build
// setting JOV_CLIENT_SIGNING_KEY takes. "sign" appends the trailer that the
// tool checks (the detached Ed25519 signature of every byte before it, then
// the magic); "verify" runs that very check. PUBLIC_KEY is the key itself
// or a file that holds it.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/signature_check.h"
#include "platform/signed_file_format.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int Usage() {
  std::fputs(
      "usage: jov-sign keygen SECRET_KEY_FILE PUBLIC_KEY_FILE\n"
      "       jov-sign sign SECRET_KEY_FILE FILE\n"
      "       jov-sign verify PUBLIC_KEY FILE\n",
      stderr);
  return kExitUsage;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "jov-sign: %s\n", what.c_str());
  return kExitFailure;
}

std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Creates `path` with `mode`; an existing file is never overwritten, so a
// maker's key cannot be lost by a second keygen.
bool WriteNewFile(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) unlink(path.c_str());
  return ok;
}

std::string Hex(const unsigned char* bytes, std::size_t size) {
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, size);
  hex.pop_back();
  return hex;
}

bool ReadText(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

int Keygen(const std::string& secretPath, const std::string& publicPath) {
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(publicKey, secretKey);
  std::string secretHex = Hex(secretKey, sizeof secretKey) + "\n";
  sodium_memzero(secretKey, sizeof secretKey);

  const bool secretWritten = WriteNewFile(secretPath, secretHex, 0600);
  const std::string secretError = secretWritten ? std::string() : SystemError("cannot create", secretPath);
  sodium_memzero(secretHex.data(), secretHex.size());
  if (!secretWritten) return Fail(secretError);
  if (!WriteNewFile(publicPath, Hex(publicKey, sizeof publicKey) + "\n", 0644)) {
    const std::string error = SystemError("cannot create", publicPath);
    unlink(secretPath.c_str());
    return Fail(error);
  }
  std::printf("%s\n", Hex(publicKey, sizeof publicKey).c_str());
  return 0;
}

int Sign(const std::string& secretPath, const std::string& path) {
  std::string secretHex;
  if (!ReadText(secretPath, &secretHex)) return Fail(SystemError("cannot read", secretPath));
  secretHex = Trimmed(secretHex);
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  std::size_t decoded = 0;
  const char* end = nullptr;
  const bool keyOk = sodium_hex2bin(secretKey, sizeof secretKey, secretHex.data(), secretHex.size(), nullptr,
                                    &decoded, &end) == 0 &&
                     decoded == sizeof secretKey && end == secretHex.data() + secretHex.size();
  sodium_memzero(secretHex.data(), secretHex.size());
  if (!keyOk) return Fail(secretPath + " holds no secret key");

  std::string body;
  if (!ReadText(path, &body)) {
    sodium_memzero(secretKey, sizeof secretKey);
    return Fail(SystemError("cannot read", path));
  }
  if (body.empty()) {
    sodium_memzero(secretKey, sizeof secretKey);
    return Fail(path + " is empty: there is nothing to sign");
  }
  unsigned char trailer[platform::kSignatureTrailerBytes];
  crypto_sign_detached(trailer, nullptr, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                       secretKey);
  sodium_memzero(secretKey, sizeof secretKey);
  std::memcpy(trailer + platform::kSignatureBytes, platform::kSignatureMagic, platform::kSignatureMagicBytes);

  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("cannot open", path));
  struct stat info {};
  // The signature covers what was read; a file that changed since is not signed.
  bool ok = fstat(fd, &info) == 0 && static_cast<std::size_t>(info.st_size) == body.size();
  if (!ok) {
    close(fd);
    return Fail(path + " changed while it was being signed");
  }
  ok = WriteAll(fd, trailer, sizeof trailer) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    const std::string error = SystemError("cannot append the signature to", path);
    // Take a partly written trailer off again.
    if (truncate(path.c_str(), static_cast<off_t>(body.size())) != 0) {
      std::fprintf(stderr, "jov-sign: %s may end in a partial signature\n", path.c_str());
    }
    return Fail(error);
  }
  return 0;
}

int Verify(const std::string& publicKey, const std::string& path) {
  std::string key = publicKey;
  const bool isKey = key.size() == 2 * platform::kSigningPublicKeyBytes &&
                     key.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (!isKey) {
    if (!ReadText(publicKey, &key)) return Fail(SystemError("cannot read", publicKey));
    key = Trimmed(key);
  }
  if (!platform::VerifyFileSignature(path, key)) return Fail(path + ": no valid signature of this key");
  std::printf("%s: signature valid\n", path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Usage();
  if (sodium_init() < 0) return Fail("libsodium cannot start");
  const std::string command = argv[1];
  if (command == "keygen") return Keygen(argv[2], argv[3]);
  if (command == "sign") return Sign(argv[2], argv[3]);
  if (command == "verify") return Verify(argv[2], argv[3]);
  return Usage();
}
