// jov-sign: the maker's offline signing: a client build for Linux, and
// the signed documents of releases (src/trust).
//
//   jov-sign keygen SECRET_KEY_FILE PUBLIC_KEY_FILE
//   jov-sign sign SECRET_KEY_FILE FILE
//   jov-sign verify PUBLIC_KEY FILE
//   jov-sign root-make OUT --version N --expires-days D --root K:KEY,KEY,...
//                      --release K:KEY,... --freshness K:KEY,...
//   jov-sign document-sign SECRET_KEY_FILE DOCUMENT_FILE
//
// Keys are kept as hexadecimal text. The public key is what the build
// setting JOV_CLIENT_SIGNING_KEY takes. "sign" appends the trailer that the
// tool checks (the detached Ed25519 signature of every byte before it, then
// the magic); "verify" runs that very check. PUBLIC_KEY is the key itself
// or a file that holds it, and so is each KEY of root-make. root-make
// writes an unsigned root document naming the keys of each role and how
// many (K) of them must sign; document-sign adds one key's signature to a
// signed document (a root, or a release's from the update service's
// `release document`), in place.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/signature_check.h"
#include "platform/signed_file_format.h"
#include "trust/role_documents.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int Usage() {
  std::fputs(
      "usage: jov-sign keygen SECRET_KEY_FILE PUBLIC_KEY_FILE\n"
      "       jov-sign sign SECRET_KEY_FILE FILE\n"
      "       jov-sign verify PUBLIC_KEY FILE\n"
      "       jov-sign root-make OUT --version N --expires-days D --root K:KEY,KEY,... --release K:KEY,...\n"
      "                          --freshness K:KEY,...   (KEY: a public key file, or the key's hex)\n"
      "       jov-sign document-sign SECRET_KEY_FILE DOCUMENT_FILE\n",
      stderr);
  return kExitUsage;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "jov-sign: %s\n", what.c_str());
  return kExitFailure;
}

// Reads errno, so call it right after the failed call, before any cleanup that could change errno.
std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// write may take only part of the data, so the loop goes on from where it stopped: of 100 bytes
// with 40 taken, the next call offers the remaining 60. An interrupted call is repeated, and a
// result of 0 counts as failure so that the loop cannot spin forever. With size 0 it succeeds
// without writing.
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
  // O_EXCL makes the open fail when the name exists. The mode applies from creation, so a secret
  // key file is at no moment readable by others.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  // close stands first so that it runs even when the write failed; its own error counts as well.
  ok = close(fd) == 0 && ok;
  // Reached only for a file that this call created, so it cannot remove one that was there before.
  if (!ok) unlink(path.c_str());
  return ok;
}

std::string Hex(const unsigned char* bytes, std::size_t size) {
  // sodium_bin2hex writes two digits per byte and a closing NUL: 32 bytes need 65 characters, and
  // pop_back leaves the 64 digits.
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, size);
  hex.pop_back();
  return hex;
}

// An empty file is read with success and gives empty text; a caller that needs content has to
// check for it, as Sign does.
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

// Writes the secret file first and the public one second, and leaves either both or none. The hex
// copy and the raw secret key are both wiped before the function returns, whatever the outcome.
int Keygen(const std::string& secretPath, const std::string& publicPath) {
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(publicKey, secretKey);
  std::string secretHex = Hex(secretKey, sizeof secretKey) + "\n";
  sodium_memzero(secretKey, sizeof secretKey);

  const bool secretWritten = WriteNewFile(secretPath, secretHex, 0600);
  // The message is built before the wipe and the return, while errno still belongs to the failed
  // creation.
  const std::string secretError = secretWritten ? std::string() : SystemError("cannot create", secretPath);
  sodium_memzero(secretHex.data(), secretHex.size());
  if (!secretWritten) return Fail(secretError);
  if (!WriteNewFile(publicPath, Hex(publicKey, sizeof publicKey) + "\n", 0644)) {
    const std::string error = SystemError("cannot create", publicPath);
    // Without this the secret file would stay behind without its partner, and the next keygen with
    // the same path would be refused because the file exists.
    unlink(secretPath.c_str());
    return Fail(error);
  }
  std::printf("%s\n", Hex(publicKey, sizeof publicKey).c_str());
  return 0;
}

// The secret key file keygen writes; false with `error` set.
bool ReadSecretKey(const std::string& secretPath, unsigned char* secretKey, std::string* error) {
  std::string secretHex;
  if (!ReadText(secretPath, &secretHex)) {
    *error = SystemError("cannot read", secretPath);
    return false;
  }
  const bool keyOk = trust::ParseSecretKeyText(secretHex, secretKey);
  // Wiped whether or not the text parsed. On success the caller owns the raw key and has to wipe
  // it.
  sodium_memzero(secretHex.data(), secretHex.size());
  if (!keyOk) *error = secretPath + " holds no secret key";
  return keyOk;
}

// Reads the whole file into memory, signs it and appends the trailer to the same file. Each return
// after the key is loaded wipes it first. A file that already ends in a trailer is signed as it
// stands, with the old trailer as part of the body.
int Sign(const std::string& secretPath, const std::string& path) {
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  std::string keyError;
  if (!ReadSecretKey(secretPath, secretKey, &keyError)) return Fail(keyError);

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
  // The signature fills the front of the trailer, and the magic is copied in right behind it, at
  // offset kSignatureBytes.
  crypto_sign_detached(trailer, nullptr, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                       secretKey);
  sodium_memzero(secretKey, sizeof secretKey);
  std::memcpy(trailer + platform::kSignatureBytes, platform::kSignatureMagic, platform::kSignatureMagicBytes);

  // Opened without O_CREAT, so a file removed in the meantime is an error and not a new file
  // holding only a trailer. O_APPEND puts the trailer at the end.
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
    // Kept before truncate, which may set errno itself.
    const std::string error = SystemError("cannot append the signature to", path);
    // Take a partly written trailer off again.
    if (truncate(path.c_str(), static_cast<off_t>(body.size())) != 0) {
      std::fprintf(stderr, "jov-sign: %s may end in a partial signature\n", path.c_str());
    }
    return Fail(error);
  }
  return 0;
}

// The argument counts as a key only when it has exactly the length of one, 64 characters for a
// 32-byte Ed25519 key, and consists of hex digits. Anything else is taken as a file path.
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


// A public key given as its hex or as a file that holds it.
bool ReadPublicKey(const std::string& given, trust::PublicKey* key, std::string* error) {
  // Hex is tried first, so a file is opened only when the text itself is no key.
  if (trust::FromHex(given, key->data(), key->size())) return true;
  std::string text;
  if (!ReadText(given, &text)) {
    *error = SystemError("cannot read", given);
    return false;
  }
  if (!trust::FromHex(Trimmed(text), key->data(), key->size())) {
    *error = given + " holds no public key";
    return false;
  }
  return true;
}

// "K:KEY,KEY,...": the role's threshold and keys, added to the root's.
bool ParseRole(const std::string& option, const std::string& value, trust::RootDocument* root, trust::RoleKeys* role,
               std::string* error) {
  const std::size_t colon = value.find(':');
  std::uint32_t threshold = 0;
  const char* end = colon == std::string::npos ? nullptr : value.data() + colon;
  // The number must run right up to the colon: "2:..." gives 2, while "2x:..." stops at the x and
  // is refused. An empty or overflowing number leaves threshold at 0, which the last test catches.
  if (end == nullptr || std::from_chars(value.data(), end, threshold).ptr != end || threshold == 0) {
    *error = option + " takes K:KEY,KEY,... (K of the keys must sign)";
    return false;
  }
  std::size_t at = colon + 1;
  // With "2:A,B" (size 5) `at` starts at 2, finds the comma at 3 and reads A; from 4 there is no
  // further comma, so min gives 5, B is read and `at` becomes 6, which ends the loop. The <= keeps
  // an empty item after a trailing comma from being passed over.
  while (at <= value.size()) {
    const std::size_t comma = std::min(value.find(',', at), value.size());
    trust::PublicKey key;
    if (!ReadPublicKey(value.substr(at, comma - at), &key, error)) return false;
    const std::string id = trust::KeyIdOf(key);
    // Compared by id, so the same key given once as hex and once as a file is still found. Counted
    // twice, one key would make a threshold of 2 look reachable.
    if (std::find(role->keyIds.begin(), role->keyIds.end(), id) != role->keyIds.end()) {
      *error = option + " names key " + id + " twice";
      return false;
    }
    role->keyIds.push_back(id);
    // The key table is shared by the roles; a key that serves two of them lands on the same entry.
    root->keys[id] = key;
    at = comma + 1;
  }
  // A threshold of 3 with 2 keys could never be met.
  if (threshold > role->keyIds.size()) {
    *error = option + " asks for " + std::to_string(threshold) + " of " + std::to_string(role->keyIds.size()) + " keys";
    return false;
  }
  // Set last, because MakeRoot takes a nonzero threshold as the sign that the role was already
  // given.
  role->threshold = threshold;
  return true;
}

// Takes the options as pairs of name and value in any order, fills the root from them, and writes
// it only after the parser has accepted the finished body.
int MakeRoot(const std::string& out, const std::vector<std::string>& options) {
  trust::RootDocument root;
  std::int64_t days = 0;
  std::string error;
  for (std::size_t i = 0; i < options.size(); i += 2) {
    const std::string& option = options[i];
    if (i + 1 >= options.size()) return Fail(option + " needs a value");
    const std::string& value = options[i + 1];
    // At most one of the two pointers is set, and it says where the value goes; when both are null
    // the option is unknown.
    std::int64_t* number = option == "--version" ? &root.version : option == "--expires-days" ? &days : nullptr;
    trust::RoleKeys* role = option == "--root"        ? &root.root
                            : option == "--release"   ? &root.release
                            : option == "--freshness" ? &root.freshness
                                                      : nullptr;
    if (number != nullptr) {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), *number);
      // The whole value must be digits, so "12x" is refused. The lower bound of 1 leaves 0 free to
      // mean "not given" in the check after the loop.
      if (ec != std::errc() || end != value.data() + value.size() || *number < 1 || *number > 1000000000) {
        return Fail(option + " takes a whole number from 1");
      }
    } else if (role == nullptr) {
      return Usage();
    } else if (role->threshold != 0) {
      return Fail(option + " is given twice");
    } else if (!ParseRole(option, value, &root, role, &error)) {
      return Fail(error);
    }
  }
  if (root.version == 0 || days == 0 || root.root.threshold == 0 || root.release.threshold == 0 ||
      root.freshness.threshold == 0) {
    return Fail("root-make needs --version, --expires-days, --root, --release and --freshness");
  }
  if (days > 36500) return Fail("--expires-days takes at most 36500 days");
  // Counted in 64 bits: the largest allowed span, 36500 days, is 3153600000 seconds and would not
  // fit a signed 32-bit number.
  root.expires = static_cast<std::int64_t>(std::time(nullptr)) + days * 86400;
  trust::SignedDocument document;
  document.body = trust::RootBody(root);
  trust::RootDocument check;
  // Only the verdict and the error matter here; `check` is thrown away. A body that the parser
  // refuses never reaches the disk.
  if (!trust::ParseRoot(document.body, &check, &error)) return Fail("the root would not read back: " + error);
  if (!WriteNewFile(out, trust::SerializeDocument(document), 0644)) return Fail(SystemError("cannot create", out));
  std::printf("root version %lld written to %s, expires %s; sign it with %u of its root keys%s\n",
              static_cast<long long>(root.version), out.c_str(), trust::FormatUtcTime(root.expires).c_str(),
              root.root.threshold, root.version > 1 ? " and with those of the version before" : "");
  return 0;
}

// Parses the document before it loads the secret key, so a bad document ends the run with the key
// untouched. The signature covers the body alone, which is why signatures can be added one after
// another without spoiling the earlier ones.
int SignDocument(const std::string& secretPath, const std::string& path) {
  std::string text;
  if (!ReadText(path, &text)) return Fail(SystemError("cannot read", path));
  trust::SignedDocument document;
  std::string error;
  if (!trust::ParseOneDocument(text, &document, &error)) return Fail(path + ": " + error);
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  if (!ReadSecretKey(secretPath, secretKey, &error)) return Fail(error);
  const trust::Signature signature = trust::SignBody(document.body, secretKey);
  // Wiped as soon as the signature exists, so the returns below need not deal with the key.
  sodium_memzero(secretKey, sizeof secretKey);
  // A second signature by the same key would add nothing towards a threshold that counts different
  // keys.
  for (const trust::Signature& present : document.signatures) {
    if (present.keyId == signature.keyId) return Fail(path + " is signed by key " + signature.keyId + " already");
  }
  if (document.signatures.size() >= trust::kMaxSignaturesPerDocument) return Fail(path + " carries the most signatures");
  document.signatures.push_back(signature);
  // Written beside it and moved in place: the document is whole or as before.
  const std::string temporary = path + ".signing";
  // Clears what an interrupted run left, since WriteNewFile refuses an existing name.
  unlink(temporary.c_str());
  if (!WriteNewFile(temporary, trust::SerializeDocument(document), 0644)) {
    return Fail(SystemError("cannot write", temporary));
  }
  // The temporary file lies in the same folder, so the rename replaces the document in one step.
  // The document takes over the new file's mode, 0644 less the umask.
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string renameError = SystemError("cannot replace", path);
    unlink(temporary.c_str());
    return Fail(renameError);
  }
  std::printf("%s: signed by key %s (%zu signatures)\n", path.c_str(), signature.keyId.c_str(),
              document.signatures.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Guarantees that argv[1] and argv[2] exist for the lines below.
  if (argc < 3) return Usage();
  // Has to come before the other libsodium calls. It returns 1 when the library is already set up,
  // so only a negative result is a failure.
  if (sodium_init() < 0) return Fail("libsodium cannot start");
  const std::string command = argv[1];
  // Handled before the count check because its number of arguments varies. With OUT alone the
  // vector is empty, and MakeRoot answers with the list of options it needs.
  if (command == "root-make") return MakeRoot(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  if (argc != 4) return Usage();
  if (command == "keygen") return Keygen(argv[2], argv[3]);
  if (command == "sign") return Sign(argv[2], argv[3]);
  if (command == "verify") return Verify(argv[2], argv[3]);
  if (command == "document-sign") return SignDocument(argv[2], argv[3]);
  return Usage();
}
