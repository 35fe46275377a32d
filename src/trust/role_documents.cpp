/*
 * Reads the text bodies of the root, release and freshness documents into structures and writes
 * such structures back as text. Each parser lets CommonFields check the role and collect the
 * expiry and the number, handles its own fields itself, and calls Finish after the loop. The error
 * string doubles as the loop's stop signal: once it is set, no further field is read and the
 * parser returns false. The output is reset first but may be left partly filled on failure, so it
 * counts only when the parser returns true.
 */
#include "trust/role_documents.h"

#include <charconv>
#include <set>

namespace trust {

namespace {

// Accepts one spelling per number: digits only, no sign, no leading zero, so "0" and "12" pass and
// "012" fails. Eighteen digits fit in 64 bits, which rules out overflow.
bool ParseNumber(std::string_view text, std::int64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  if (text.size() > 1 && text[0] == '0') return false;
  return std::from_chars(text.data(), text.data() + text.size(), *value).ec == std::errc();
}

// "first rest": the text before the first space and after it.
bool SplitFirst(std::string_view text, std::string_view* first, std::string_view* rest) {
  const std::size_t space = text.find(' ');
  // Without a space there is no rest, and a leading space would make the first word empty. The
  // rest itself may be empty, as for "abc ".
  if (space == std::string_view::npos || space == 0) return false;
  *first = text.substr(0, space);
  *rest = text.substr(space + 1);
  return true;
}

// Keeps a name or path from ending its line and starting a field of its own: a line break inside
// becomes "?". Bytes from 0x80 up stay, so UTF-8 text survives.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

// The fields every document shares: its role first, then exactly one
// "expires" and one number field (`numberName`), in any place.
class CommonFields {
 public:
  CommonFields(std::string_view role, std::string_view numberName) : role_(role), numberName_(numberName) {}

  // Parses `body` into fields, checks the role. False with `error` set.
  bool Start(std::string_view body, std::vector<DocumentField>* fields, std::string* error) {
    if (!BodyFields(body, fields, error)) return false;
    // The role has to be the first field and match, so a document signed for one role is not read
    // as another.
    if (fields->empty() || (*fields)[0].name != "role" || (*fields)[0].value != role_) {
      *error = "the document is not a " + std::string(role_) + " document";
      return false;
    }
    return true;
  }

  // True when `field` was one of the shared ones (taken, or `error` set).
  bool Take(const DocumentField& field, std::string* error) {
    if (field.name == "expires") {
      if (expires_ || !ParseUtcTime(field.value, &expiresValue_)) return Fail("its expiry", error);
      expires_ = true;
      return true;
    }
    if (field.name == numberName_) {
      if (number_ || !ParseNumber(field.value, &numberValue_)) return Fail("its " + std::string(numberName_), error);
      number_ = true;
      return true;
    }
    return false;
  }

  // An error set earlier wins over a missing field, since the loop may have stopped before
  // reaching that field. It also makes this return false when both shared fields were found.
  bool Finish(std::int64_t* number, std::int64_t* expires, std::string* error) const {
    if (!number_ || !expires_) {
      if (error->empty()) *error = "the " + std::string(role_) + " document lacks its " + std::string(number_ ? "expiry" : numberName_);
      return false;
    }
    *number = numberValue_;
    *expires = expiresValue_;
    return error->empty();
  }

 private:
  // Returns true so that Take reports the field as handled; the error text is what marks the
  // failure.
  bool Fail(const std::string& what, std::string* error) {
    *error = "the " + std::string(role_) + " document has a malformed or second field for " + what;
    return true;
  }

  std::string_view role_;
  std::string_view numberName_;
  bool expires_ = false;
  bool number_ = false;
  std::int64_t expiresValue_ = 0;
  std::int64_t numberValue_ = 0;
};

// Reads "2 ID1 ID2 ID3": the threshold, then the key IDs. Each ID must belong to a key of this
// document and may appear once; a repeated one would let the threshold exceed the number of
// distinct keys.
bool ParseRoleKeys(std::string_view value, const std::map<std::string, PublicKey>& keys, RoleKeys* role) {
  std::string_view thresholdText, ids;
  if (!SplitFirst(value, &thresholdText, &ids)) return false;
  std::int64_t threshold = 0;
  if (!ParseNumber(thresholdText, &threshold) || threshold < 1) return false;
  std::set<std::string> seen;
  while (!ids.empty()) {
    const std::size_t space = ids.find(' ');
    const std::string id(ids.substr(0, space));
    ids = space == std::string_view::npos ? std::string_view() : ids.substr(space + 1);
    if (id.empty() || keys.count(id) == 0 || !seen.insert(id).second) return false;
    role->keyIds.push_back(id);
  }
  // A threshold above the number of keys could never be met. The check also bounds the value, so
  // the cast below loses nothing.
  if (static_cast<std::size_t>(threshold) > role->keyIds.size()) return false;
  role->threshold = static_cast<std::uint32_t>(threshold);
  return true;
}

}  // namespace

// Gives an empty string for a body that cannot be split into fields as well as for one that does
// not start with a role.
std::string RoleOf(std::string_view body) {
  std::vector<DocumentField> fields;
  std::string error;
  if (!BodyFields(body, &fields, &error) || fields.empty() || fields[0].name != "role") return {};
  return std::string(fields[0].value);
}

bool ParseRoot(std::string_view body, RootDocument* root, std::string* error) {
  *root = RootDocument();
  error->clear();
  CommonFields common(kRoleRoot, "version");
  std::vector<DocumentField> fields;
  if (!common.Start(body, &fields, error)) return false;
  // Delegations refer to keys by ID, so they wait until every key line has been read; a delegate
  // line may then come before its keys.
  std::vector<std::string_view> delegations;
  for (std::size_t i = 1; i < fields.size() && error->empty(); ++i) {
    const DocumentField& field = fields[i];
    if (common.Take(field, error)) continue;
    if (field.name == "key") {
      std::string_view id, hex;
      PublicKey key;
      // The ID is recomputed from the key, so a document cannot put one key under another's ID. A
      // second line for the same key fails too.
      if (!SplitFirst(field.value, &id, &hex) || !FromHex(hex, key.data(), key.size()) || KeyIdOf(key) != id ||
          !root->keys.emplace(std::string(id), key).second) {
        *error = "the root document has a malformed key: " + std::string(field.value);
      }
    } else if (field.name == "delegate") {
      delegations.push_back(field.value);
    } else {
      *error = "the root document has an unknown field \"" + std::string(field.name) + "\"";
    }
  }
  if (!common.Finish(&root->version, &root->expires, error)) return false;
  for (const std::string_view delegation : delegations) {
    std::string_view role, rest;
    RoleKeys* keys = nullptr;
    if (SplitFirst(delegation, &role, &rest)) {
      if (role == kRoleRoot) keys = &root->root;
      if (role == kRoleRelease) keys = &root->release;
      if (role == kRoleFreshness) keys = &root->freshness;
    }
    // A threshold that is no longer 0 means this role was delegated before, as ParseRoleKeys
    // accepts only 1 or more.
    if (keys == nullptr || keys->threshold != 0 || !ParseRoleKeys(rest, root->keys, keys)) {
      *error = "the root document has a malformed delegation: " + std::string(delegation);
      return false;
    }
  }
  if (root->root.threshold == 0 || root->release.threshold == 0 || root->freshness.threshold == 0) {
    *error = "the root document does not name the keys of every role";
    return false;
  }
  return true;
}

bool ParseRelease(std::string_view body, ReleaseDocument* release, std::string* error) {
  *release = ReleaseDocument();
  error->clear();
  CommonFields common(kRoleRelease, "release");
  std::vector<DocumentField> fields;
  if (!common.Start(body, &fields, error)) return false;
  // Lets the first name through and sends a second one to the error branch. A document without a
  // name is accepted, with the name left empty.
  bool named = false;
  for (std::size_t i = 1; i < fields.size() && error->empty(); ++i) {
    const DocumentField& field = fields[i];
    if (common.Take(field, error)) continue;
    if (field.name == "name" && !named) {
      release->name = std::string(field.value);
      named = true;
    } else if (field.name == "file") {
      // SIZE MD5 SHA256 PATH
      std::string_view size, md5, sha256, path = field.value;
      ReleaseFileRecord file;
      std::int64_t sizeValue = 0;
      // Each SplitFirst cuts one word off the front of `path`, so what remains after three is the
      // path itself, spaces included: "5 MD5 SHA256 my file.txt" leaves "my file.txt".
      const bool ok = SplitFirst(path, &size, &path) && SplitFirst(path, &md5, &path) &&
                      SplitFirst(path, &sha256, &path) && !path.empty() && ParseNumber(size, &sizeValue) &&
                      FromHex(md5, file.md5.data(), file.md5.size()) &&
                      FromHex(sha256, file.sha256.data(), file.sha256.size());
      if (!ok) {
        *error = "the release document has a malformed file: " + std::string(field.value);
      } else {
        file.size = static_cast<std::uint64_t>(sizeValue);
        file.path = std::string(path);
        release->files.push_back(std::move(file));
      }
    } else {
      *error = "the release document has an unknown or second field \"" + std::string(field.name) + "\"";
    }
  }
  return common.Finish(&release->number, &release->expires, error);
}

bool ParseFreshness(std::string_view body, FreshnessDocument* freshness, std::string* error) {
  *freshness = FreshnessDocument();
  error->clear();
  CommonFields common(kRoleFreshness, "version");
  std::vector<DocumentField> fields;
  if (!common.Start(body, &fields, error)) return false;
  for (std::size_t i = 1; i < fields.size() && error->empty(); ++i) {
    const DocumentField& field = fields[i];
    if (common.Take(field, error)) continue;
    std::string_view number, rest;
    std::int64_t value = 0;
    const bool split = SplitFirst(field.value, &number, &rest) && ParseNumber(number, &value);
    if (field.name == "release") {
      // The bytes serve only to check the hex text; the text itself is stored, and
      // CheckSignedRelease compares it as it stands. A release number listed twice is refused.
      std::uint8_t digest[32];
      if (!split || !FromHex(rest, digest, sizeof digest) || !freshness->releases.emplace(value, rest).second) {
        *error = "the freshness document has a malformed release: " + std::string(field.value);
      }
    } else if (field.name == "group") {
      // The number comes first, so that a group name may contain spaces.
      if (!split || rest.empty()) {
        *error = "the freshness document has a malformed group: " + std::string(field.value);
      } else {
        freshness->groups.emplace_back(std::string(rest), value);
      }
    } else {
      *error = "the freshness document has an unknown field \"" + std::string(field.name) + "\"";
    }
  }
  return common.Finish(&freshness->version, &freshness->expires, error);
}

// Puts the role ahead of the other fields, where CommonFields::Start looks for it.
std::string RootBody(const RootDocument& root) {
  std::string body = std::string(kDocumentFormatLine) + "\nrole root\nversion " + std::to_string(root.version) +
                     "\nexpires " + FormatUtcTime(root.expires) + "\n";
  // The ID is computed from the key, not taken from the map, to match what ParseRoot demands.
  for (const auto& [id, key] : root.keys) body += "key " + KeyIdOf(key) + " " + ToHex(key.data(), key.size()) + "\n";
  const auto delegate = [&](std::string_view role, const RoleKeys& keys) {
    body += "delegate " + std::string(role) + " " + std::to_string(keys.threshold);
    for (const std::string& id : keys.keyIds) body += " " + id;
    body += "\n";
  };
  delegate(kRoleRoot, root.root);
  delegate(kRoleRelease, root.release);
  delegate(kRoleFreshness, root.freshness);
  return body;
}

std::string ReleaseBody(const ReleaseDocument& release) {
  std::string body = std::string(kDocumentFormatLine) + "\nrole release\nrelease " + std::to_string(release.number) +
                     "\nname " + OneLine(release.name) + "\nexpires " + FormatUtcTime(release.expires) + "\n";
  for (const ReleaseFileRecord& file : release.files) {
    body += "file " + std::to_string(file.size) + " " + ToHex(file.md5.data(), file.md5.size()) + " " +
            ToHex(file.sha256.data(), file.sha256.size()) + " " + OneLine(file.path) + "\n";
  }
  return body;
}

std::string FreshnessBody(const FreshnessDocument& freshness) {
  std::string body = std::string(kDocumentFormatLine) + "\nrole freshness\nversion " +
                     std::to_string(freshness.version) + "\nexpires " + FormatUtcTime(freshness.expires) + "\n";
  // The number leads on both kinds of line, as ParseFreshness splits at the first space.
  for (const auto& [number, digest] : freshness.releases) body += "release " + std::to_string(number) + " " + digest + "\n";
  for (const auto& [group, number] : freshness.groups) body += "group " + std::to_string(number) + " " + OneLine(group) + "\n";
  return body;
}

}  // namespace trust
