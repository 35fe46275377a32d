/*
 * Builds, parses, stores and rotates the service's key sets. OpenSecrets finds the file, makes it
 * if the user's own is missing, and hands it to Load, which checks and reads it and passes the
 * text to Parse; Text writes the same format back and Save puts it in place. The key lists are
 * kept in ascending id order, so the last element is the signing key throughout. Parse and Fresh
 * yield at least one console and one audit key, and the methods that use the last element rely on
 * that.
 */
#include "server/auth/service_secrets.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "server/common/hex.h"
#include "server/common/hmac_sha256.h"
#include "trust/signed_document.h"

namespace jov_server {

namespace {

constexpr std::size_t kKeyBytes = 32;
// Checked twice in Load: against the size fstat reports and again while reading.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

SecretKey NewKey(std::int64_t id) {
  SecretKey key{id, std::string(kKeyBytes, '\0'), 0};
  randombytes_buf(key.bytes.data(), key.bytes.size());
  return key;
}

// Gives none unless the text has exactly two digits per byte, and that check also keeps hex[i + 1]
// in range. For example, with `bytes` 1, "0a" becomes 0 * 16 + 10, the byte 10, while "a" and "0g"
// are refused.
std::optional<std::string> KeyOfHex(std::string_view hex, std::size_t bytes = kKeyBytes) {
  if (hex.size() != 2 * bytes) return std::nullopt;
  std::string key;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigitValue(hex[i]);
    const int low = HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key += static_cast<char>(high * 16 + low);
  }
  return key;
}

// Takes the whole text or nothing: "12" gives 12, but "12x", "-1", "+1", an empty text and a
// number too large for 64 bits give none.
std::optional<std::int64_t> Number(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < 0) return std::nullopt;
  return value;
}

std::string HexOfKey(const std::string& bytes) {
  return HexOf(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// write() may take only part of the text, so the loop goes on from the first byte not yet taken.
// It gives up at the first call that takes nothing.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// The public key is dropped because libsodium's 64-byte secret key contains it;
// FreshnessPublicKeyHex gets it back from there.
std::string NewFreshnessKey() {
  std::string secret(crypto_sign_SECRETKEYBYTES, '\0');
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(publicKey, reinterpret_cast<unsigned char*>(secret.data()));
  return secret;
}

}  // namespace

// Ids start at 1 because Parse refuses 0, and the console key has no end, so the set can be saved
// and loaded again.
ServiceSecrets ServiceSecrets::Fresh() {
  ServiceSecrets secrets;
  secrets.console_.push_back(NewKey(1));
  secrets.audit_.push_back(NewKey(1));
  secrets.freshness_ = NewFreshnessKey();
  return secrets;
}

// Reads line by line and stops at the first bad one, naming its number in `error`. Empty lines and
// lines starting with '#' are skipped but still counted.
std::optional<ServiceSecrets> ServiceSecrets::Parse(std::string_view text, std::string& error) {
  ServiceSecrets secrets;
  std::istringstream lines{std::string(text)};
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string kind, id, hex, untilWord, until, extra;
    // Words the line lacks stay empty strings, which the checks below use to tell what was given.
    // `extra` catches a word too many.
    words >> kind >> id >> hex >> untilWord >> until >> extra;
    const auto fail = [&](const std::string& why) {
      error = "line " + std::to_string(number) + ": " + why;
      return std::nullopt;
    };
    if (kind == "freshness-key") {
      // freshness-key HEX: the one word after it is the key.
      const std::optional<std::string> secret = KeyOfHex(id, crypto_sign_SECRETKEYBYTES);
      if (!hex.empty()) return fail("freshness-key takes the key alone");
      if (!secret) return fail("the freshness key is not 128 hex digits");
      if (!secrets.freshness_.empty()) return fail("freshness-key is there twice");
      secrets.freshness_ = *secret;
      continue;
    }
    if (kind != "console-key" && kind != "audit-key") return fail("expected console-key, audit-key or freshness-key");
    const std::optional<std::int64_t> keyId = Number(id);
    const std::optional<std::string> bytes = KeyOfHex(hex);
    if (!keyId || *keyId == 0) return fail("the key's id is not a number from 1");
    if (!bytes) return fail("the key is not 64 hex digits");
    SecretKey key{*keyId, *bytes, 0};
    // "console-key 3 HEX until 1700000000" sets the end to 1700000000. "until 0" is refused
    // because 0 in the field means that the key has no end.
    if (!untilWord.empty()) {
      const std::optional<std::int64_t> end = Number(until);
      if (kind != "console-key" || untilWord != "until" || !end || *end == 0 || !extra.empty()) {
        return fail("after the key only \"until SECONDS\" may follow, on a console key");
      }
      key.until = *end;
    }
    std::vector<SecretKey>& keys = kind == "console-key" ? secrets.console_ : secrets.audit_;
    // Ids need to be unique only within a kind: console key 2 and audit key 2 may stand side by
    // side.
    if (std::any_of(keys.begin(), keys.end(), [&](const SecretKey& k) { return k.id == key.id; })) {
      return fail(kind + " " + id + " is there twice");
    }
    keys.push_back(std::move(key));
  }
  // The lines may come in any order, but the check below and the other methods take the last
  // element as the key with the highest id.
  for (std::vector<SecretKey>* keys : {&secrets.console_, &secrets.audit_}) {
    std::sort(keys->begin(), keys->end(), [](const SecretKey& a, const SecretKey& b) { return a.id < b.id; });
  }
  if (secrets.console_.empty() || secrets.console_.back().until != 0) {
    error = "no console key signs (the one with the highest id must have no \"until\")";
    return std::nullopt;
  }
  if (secrets.audit_.empty()) {
    error = "no audit key";
    return std::nullopt;
  }
  return secrets;
}

std::string ServiceSecrets::Text() const {
  std::string text =
      "# jov-update-server's secrets: keep this file 0600, away from the database and its backups.\n"
      "# Made and changed by `jov-update-server secrets init` and `secrets rotate`.\n";
  for (const SecretKey& key : console_) {
    text += "console-key " + std::to_string(key.id) + " " + HexOfKey(key.bytes);
    if (key.until != 0) text += " until " + std::to_string(key.until);
    text += "\n";
  }
  for (const SecretKey& key : audit_) text += "audit-key " + std::to_string(key.id) + " " + HexOfKey(key.bytes) + "\n";
  if (!freshness_.empty()) text += "freshness-key " + HexOfKey(freshness_) + "\n";
  return text;
}

std::optional<ServiceSecrets> ServiceSecrets::Load(const std::filesystem::path& file, std::string& error) {
  // O_NONBLOCK keeps open() from waiting for a writer when the path is a FIFO, which the file type
  // check then refuses. The checks use the descriptor, so they apply to the very file that is
  // read.
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot open the secrets file " + file.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat info{};
  std::string text;
  bool ok = fstat(fd, &info) == 0;
  if (ok && !S_ISREG(info.st_mode)) {
    error = "the secrets file " + file.string() + " is not a regular file";
    // The mask covers writing by the group and every right of others: 0600 and 0640 pass, while
    // 0660 leaves 020 and 0644 leaves 004.
    ok = false;
  } else if (ok && (info.st_mode & 027) != 0) {
    // (A group may read systemd's copy of a credential.)
    error = "the secrets file " + file.string() + " may be read or changed by others than its owner: chmod 600 it";
    ok = false;
  } else if (ok && static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes) {
    error = "the secrets file " + file.string() + " is too large to be one";
    ok = false;
  }
  if (ok) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0) {
        error = "cannot read the secrets file " + file.string() + ": " + std::strerror(errno);
        ok = false;
        break;
      }
      if (got == 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
      // The file may grow after fstat, so this bounds the text held to the limit plus one buffer.
      if (text.size() > kMaxFileBytes) break;
    }
  }
  close(fd);
  if (!ok) return std::nullopt;
  std::optional<ServiceSecrets> secrets = Parse(text, error);
  // Parse has copied the keys by now. sodium_memzero is used because a compiler may drop a plain
  // memset on memory that is not read again.
  sodium_memzero(text.data(), text.size());
  if (!secrets) error = "the secrets file " + file.string() + ": " + error;
  return secrets;
}

bool ServiceSecrets::Save(const std::filesystem::path& file, bool replace, std::string& error) const {
  std::error_code ec;
  // A bare file name has no parent, so "." stands in. The temporary file must be in the target's
  // folder because rename() and link() do not work across file systems.
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  std::filesystem::create_directories(folder, ec);
  std::string temporary = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  // mkostemp writes the name it chose over the X's, so `temporary` names the real file from here
  // on.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);  // 0600
  if (fd < 0) {
    error = "cannot write beside " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  const std::string text = Text();
  // The content is synced before the file gets its final name, so that a crash does not leave that
  // name on a half-written file.
  const bool written = WriteAll(fd, text) && fsync(fd) == 0;
  close(fd);
  bool placed = false;
  if (written) {
    // link() never replaces: two `secrets init` at once make one file.
    placed = replace ? rename(temporary.c_str(), file.c_str()) == 0 : link(temporary.c_str(), file.c_str()) == 0;
  }
  // Kept because the unlink below may change errno before the message is built.
  const int savedErrno = errno;
  // After a successful rename the temporary name is gone. After link it is a second name for the
  // same file, and after a failure it is a leftover.
  if (!placed || !replace) unlink(temporary.c_str());
  if (!placed) {
    error = (written && savedErrno == EEXIST ? file.string() + " exists already"
                                             : "cannot write " + file.string() + ": " + std::strerror(savedErrno));
    return false;
  }
  // Syncing the folder makes the new name itself last through a crash. The file is in place
  // already, so a failure here is not reported.
  const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    fsync(folderFd);
    close(folderFd);
  }
  return true;
}

// Changes only this object; the file keeps the old keys until Save is called. The list being
// rotated must not be empty, since the new id is the last one plus 1.
void ServiceSecrets::Rotate(SecretKind kind, std::int64_t now, std::int64_t graceSeconds) {
  if (kind == SecretKind::kAudit) {
    audit_.push_back(NewKey(audit_.back().id + 1));
    return;
  }
  if (kind == SecretKind::kFreshness) {
    sodium_memzero(freshness_.data(), freshness_.size());
    freshness_ = NewFreshnessKey();
    return;
  }
  // With key 1 ending at 100, key 2 signing, `now` 100 and a grace of 3600, key 1 goes, key 2 gets
  // the end 3700 and key 3 signs. The signing key has `until` 0 and so survives this step, which
  // keeps back() valid below.
  console_.erase(std::remove_if(console_.begin(), console_.end(),
                                [now](const SecretKey& key) { return key.until != 0 && key.until <= now; }),
                 console_.end());
  // Taken before the list may be cleared, so that ids go on rising even without a grace.
  const std::int64_t next = console_.back().id + 1;
  if (graceSeconds > 0) {
    console_.back().until = now + graceSeconds;
  } else {
    console_.clear();
  }
  console_.push_back(NewKey(next));
}

std::vector<std::string> ServiceSecrets::ConsoleKeys(std::int64_t now) const {
  std::vector<std::string> keys{console_.back().bytes};
  // Starts behind the signing key, whose `until` of 0 would fail the test. A key ending at 3700 is
  // listed at 3699 but not at 3700, the same limit at which Rotate removes it.
  for (auto key = console_.rbegin() + 1; key != console_.rend(); ++key) {
    if (key->until > now) keys.push_back(key->bytes);
  }
  return keys;
}

// The reference points into the list, so it must not be kept across a Rotate of the console keys.
const SecretKey& ServiceSecrets::CurrentConsoleKey() const { return console_.back(); }

const SecretKey& ServiceSecrets::CurrentAuditKey() const { return audit_.back(); }

// Null for an unknown id. The pointer is into the list, and adding an audit key in Rotate may
// invalidate it.
const SecretKey* ServiceSecrets::AuditKey(std::int64_t id) const {
  for (const SecretKey& key : audit_) {
    if (key.id == id) return &key;
  }
  return nullptr;
}

std::string ServiceSecrets::FreshnessPublicKeyHex() const {
  if (freshness_.empty()) return "";
  trust::PublicKey key;
  crypto_sign_ed25519_sk_to_pk(key.data(), reinterpret_cast<const unsigned char*>(freshness_.data()));
  return trust::ToHex(key.data(), key.size());
}

std::string ServiceSecrets::FreshnessKeyId() const {
  if (freshness_.empty()) return "";
  trust::PublicKey key;
  crypto_sign_ed25519_sk_to_pk(key.data(), reinterpret_cast<const unsigned char*>(freshness_.data()));
  return trust::KeyIdOf(key);
}

// A MAC of a fixed label under the key, cut to 16 bytes and so 32 hex digits long. Changing the
// label or the length would make recorded fingerprints stop matching.
std::string ServiceSecrets::Fingerprint(const SecretKey& key) {
  const std::string mac = HmacSha256(key.bytes, "jov-update-server key fingerprint");
  return HexOf(reinterpret_cast<const std::uint8_t*>(mac.data()), 16);
}

// The first place that applies wins: `given`, JOV_SECRETS, the systemd credential, then the user's
// folder. Variables that are set but empty count as unset.
SecretsLocation FindSecretsFile(const std::filesystem::path& given) {
  if (!given.empty()) return {given, true};
  if (const char* named = std::getenv("JOV_SECRETS"); named != nullptr && *named != '\0') return {named, true};
  if (const char* credentials = std::getenv("CREDENTIALS_DIRECTORY"); credentials != nullptr && *credentials != '\0') {
    const std::filesystem::path file = std::filesystem::path(credentials) / "jov-update-secrets";
    std::error_code ec;
    // The credentials folder may hold only other credentials, so it counts only when this file is
    // in it.
    if (std::filesystem::exists(file, ec)) return {file, true};
  }
  std::filesystem::path config;
  // A relative XDG_CONFIG_HOME or HOME is ignored, as the result would depend on the working
  // directory.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    config = std::filesystem::path(home) / ".config";
  } else {
    config = "/nonexistent";  // no home: only a named file will do
  }
  return {config / "jov-update-server" / "secrets", false};
}

std::optional<ServiceSecrets> OpenSecrets(const std::filesystem::path& given, std::string& error) {
  const SecretsLocation location = FindSecretsFile(given);
  std::error_code ec;
  // Only the user's own file is made here. A missing named file is left to fail in Load, so a
  // mistyped path does not start the service with new keys.
  if (!location.named && !std::filesystem::exists(location.file, ec)) {
    std::string ignored;
    // `replace` is false, so when two instances start at once, one makes the file and the other
    // loads that one. The error can be ignored because Load reports whatever still stands in the
    // way.
    if (ServiceSecrets::Fresh().Save(location.file, false, ignored)) {
      std::fprintf(stderr,
                   "jov-update-server: made the service's secrets file %s; every instance of this service must "
                   "read the same one (--secrets)\n",
                   location.file.c_str());
    }
  }
  std::optional<ServiceSecrets> secrets = ServiceSecrets::Load(location.file, error);
  // Matches the wording of Load's message for a failed open(), so the two must change together.
  if (!secrets && !location.named && error.find("cannot open") != std::string::npos) {
    error += " (make it with `jov-update-server secrets init --secrets FILE` and name it with --secrets)";
  }
  return secrets;
}

}  // namespace jov_server
