// The service's secrets, kept in one file outside the database: the keys
// that sign the console's sessions and CSRF tokens, the keys that
// authenticate the audit log's entries, and the online Ed25519 key that
// signs the freshness documents (which releases are current). A copy of
// the database, a backup or a read-only database user therefore can forge
// neither a session nor an audit entry nor a freshness document.
//
// The file is text, one key per line, made and rotated by the
// `secrets init` and `secrets rotate` commands, mode 0600:
//   console-key ID HEX [until UNIX-SECONDS]
//   audit-key ID HEX
//   freshness-key HEX   (libsodium's 64-byte Ed25519 secret key; at most one)
// The console key with the highest id and no end signs; the others verify
// until their end (a rotation's grace). Every audit key stays: each entry
// names the key that made it. A new freshness key replaces the old one at
// once: the maker's root names which one devices accept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jov_server {

struct SecretKey {
  std::int64_t id = 0;
  std::string bytes;       // 32 random bytes
  std::int64_t until = 0;  // console keys: Unix seconds it verifies until, 0 while it signs
};

enum class SecretKind { kConsole, kAudit, kFreshness };

class ServiceSecrets {
 public:
  // A new set: console key 1, audit key 1 and a freshness key.
  static ServiceSecrets Fresh();
  static std::optional<ServiceSecrets> Parse(std::string_view text, std::string& error);
  std::string Text() const;

  // Reads the file, refusing one that others may read or that is not a
  // regular file.
  static std::optional<ServiceSecrets> Load(const std::filesystem::path& file, std::string& error);
  // Writes it whole beside `file` and moves it in place (0600, synced).
  // `replace` false: fails when the file exists.
  bool Save(const std::filesystem::path& file, bool replace, std::string& error) const;

  // A new key of `kind` signs from now on. The console key it replaces
  // verifies `graceSeconds` more (0: every session ends at once); console
  // keys whose end has passed go.
  void Rotate(SecretKind kind, std::int64_t now, std::int64_t graceSeconds);

  // The console keys that verify at `now`, the signing one first.
  std::vector<std::string> ConsoleKeys(std::int64_t now) const;
  const SecretKey& CurrentConsoleKey() const;
  const SecretKey& CurrentAuditKey() const;
  const SecretKey* AuditKey(std::int64_t id) const;
  // The freshness key's 64 secret bytes; none when the file has none.
  const std::string* FreshnessKey() const { return freshness_.empty() ? nullptr : &freshness_; }
  // Its public half as hex, and its key id as a root names it ("" without).
  std::string FreshnessPublicKeyHex() const;
  std::string FreshnessKeyId() const;

  // A value that tells keys apart without telling anything of them, for
  // the database to record which key an id stood for.
  static std::string Fingerprint(const SecretKey& key);

 private:
  std::vector<SecretKey> console_;  // by id
  std::vector<SecretKey> audit_;
  std::string freshness_;  // 64 bytes, or empty
};

// Where the secrets file is when no --secrets names it: JOV_SECRETS, the
// credential systemd passes (CREDENTIALS_DIRECTORY/jov-update-secrets),
// else the user's own ($XDG_CONFIG_HOME or ~/.config)/jov-update-server/secrets.
struct SecretsLocation {
  std::filesystem::path file;
  bool named = false;  // given by the command line, the environment or systemd
};
SecretsLocation FindSecretsFile(const std::filesystem::path& given);

// The secrets of `given` (or of the place above). A file that was named
// must exist; the user's own is made when missing (said on standard error).
std::optional<ServiceSecrets> OpenSecrets(const std::filesystem::path& given, std::string& error);

}  // namespace jov_server
