/*
 * Copies a stretch of the audit log into a file of JSON lines, and later checks such a file on its
 * own. Writing reads the end entry first, because the header with both heads precedes the entries;
 * these then pass page by page through an AuditChainWalk into a temporary file, which gets its
 * final name after it is synced. Verifying authenticates the header, then runs the same kind of
 * walk over the lines and compares its end with the header's. EntryLine and EntryOfLine share one
 * field table, so the two directions change together.
 */
#include "server/history/audit_archive.h"
#include "server/common/file_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "server/catalog/published_path.h"
#include "server/common/hex.h"
#include "server/history/flat_json.h"

namespace jov_server {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPage = 500;

// The text fields of an entry, by their names in the archive.
struct TextField {
  const char* name;
  std::string AuditEntry::*field;
};
// EntryLine writes in this order, while EntryOfLine looks the names up and accepts any order. A
// field added here makes archives written without it unreadable, as a missing text refuses the
// line.
constexpr TextField kTextFields[] = {
    {"actor_kind", &AuditEntry::actorKind}, {"actor", &AuditEntry::actor},   {"action", &AuditEntry::action},
    {"target", &AuditEntry::target},        {"before", &AuditEntry::before}, {"after", &AuditEntry::after},
    {"prev_digest", &AuditEntry::prevDigest}, {"digest", &AuditEntry::digest}};

// The leading comma means another member must already stand in the line. Bytes 0x80 0x31 in
// `before` are not UTF-8 and become "before_hex": "8031".
std::string TextMember(const char* name, const std::string& text) {
  if (IsValidUtf8(text)) return ", \"" + std::string(name) + "\": " + JsonQuoted(text);
  return ", \"" + std::string(name) + "_hex\": \"" +
         HexOf(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) + "\"";
}

std::string EntryLine(const AuditEntry& entry) {
  std::string line = "{\"id\": " + std::to_string(entry.id) + ", \"at\": " + std::to_string(entry.at);
  for (const TextField& text : kTextFields) line += TextMember(text.name, entry.*text.field);
  return line + ", \"key_id\": " + std::to_string(entry.keyId) + "}\n";
}

// Takes pairs of lowercase digits: "41" gives 4 * 16 + 1 = 65, the byte 'A'. An odd length or
// another character, uppercase included, returns false, and `bytes` may then be partly filled.
bool HexBytes(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

bool EntryOfLine(const std::string& line, AuditEntry& entry) {
  FlatObject object;
  if (!ParseFlatObject(line, object)) return false;
  const auto number = [&](const char* name, std::int64_t& out) {
    const auto found = object.numbers.find(name);
    if (found == object.numbers.end()) return false;
    out = found->second;
    return true;
  };
  if (!number("id", entry.id) || !number("at", entry.at) || !number("key_id", entry.keyId)) return false;
  // Counts the members accounted for, starting with the three numbers above.
  std::size_t members = 3;
  for (const TextField& text : kTextFields) {
    const auto plain = object.texts.find(text.name);
    const auto hex = object.texts.find(std::string(text.name) + "_hex");
    // The plain form wins when both are there, but the pair then counts as one member and the
    // total below refuses the line.
    if (plain != object.texts.end()) {
      entry.*text.field = plain->second;
    } else if (hex == object.texts.end() || !HexBytes(hex->second, entry.*text.field)) {
      return false;
    }
    ++members;
  }
  // With eight text fields, exactly 3 + 8 = 11 members must be present. An unknown extra member
  // would not be covered by the chain's digests, so it makes the line invalid.
  return object.texts.size() + object.numbers.size() == members;
}

std::string HeaderLine(const AuditHead& from, std::int64_t fromKeyId, const AuditHead& to, std::int64_t toKeyId,
                       const SecretKey& key) {
  // The MAC is computed over the same heads and key ids as are written beside it, so
  // VerifyAuditArchive can recompute it from the parsed header.
  return "{\"jov_audit_archive\": 1, \"from\": " + JsonQuoted(AuditHeadText(from)) +
         ", \"from_key_id\": " + std::to_string(fromKeyId) + ", \"to\": " + JsonQuoted(AuditHeadText(to)) +
         ", \"to_key_id\": " + std::to_string(toKeyId) + ", \"key_id\": " + std::to_string(key.id) +
         ", \"mac\": " + JsonQuoted(AuditArchiveMac(key, from, fromKeyId, to, toKeyId)) + "}\n";
}

// Syncs the folder, so that a file renamed into it stays there.
bool SyncFolder(const fs::path& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

}  // namespace

bool WriteAuditArchive(Storage& storage, const ServiceSecrets& secrets, const std::optional<AuditCut>& cut,
                       std::int64_t through, const fs::path& folder, fs::path& written, std::string& error) {
  const AuditHead from = cut ? cut->head : AuditHead{};
  const std::int64_t fromKeyId = cut ? cut->headKeyId : 0;
  // Asking for one entry after `through` - 1 yields `through` itself if it exists; otherwise a
  // later entry or none comes back, which the id check below catches.
  const auto last = storage.AuditAfter(through - 1, 1);
  if (!last) {
    error = "cannot read the audit log: " + storage.LastError();
    return false;
  }
  if (last->empty() || last->front().id != through || through <= from.count) {
    error = "no audit entry " + std::to_string(through) + " after the cut to archive";
    return false;
  }
  const AuditHead to{through, last->front().digest};
  // create_directories returns true when it made the folder, so the permissions of an existing one
  // stay as they are.
  std::error_code ec;
  // The service's user's alone: the entries name who changed what.
  if (fs::create_directories(folder, ec)) fs::permissions(folder, fs::perms::owner_all, ec);
  // Made in the target folder itself, so that the rename at the end stays within one file system
  // and is atomic.
  std::string temporary = (folder / ".audit-archive-XXXXXX").string();
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot write in the audit archive folder " + folder.string() + ": " + std::strerror(errno);
    return false;
  }
  // Callers build `why`, strerror included, before this body runs, so close and unlink cannot
  // disturb the errno it reports.
  const auto failed = [&](const std::string& why) {
    close(fd);
    unlink(temporary.c_str());
    error = why;
    return false;
  };
  if (!WriteAll(fd, HeaderLine(from, fromKeyId, to, last->front().keyId, secrets.CurrentAuditKey()))) {
    return failed("cannot write " + temporary + ": " + std::strerror(errno));
  }
  // The entries as the log holds them, each checked on the chain.
  AuditChainWalk walk(secrets);
  walk.StartAfter(from, fromKeyId);
  // `after` is the last id written. From 0 through 1200, the pages start at entries 1, 501 and
  // 1001, and the third is left at 1200 even if the log goes on.
  for (std::int64_t after = from.count; after < through;) {
    const auto page = storage.AuditAfter(after, kPage);
    if (!page) return failed("cannot read the audit log: " + storage.LastError());
    if (page->empty()) break;
    std::string lines;
    for (const AuditEntry& entry : *page) {
      if (entry.id > through) break;
      if (!walk.Add(entry)) return failed("the audit log does not hold, so it is not cut: " + walk.Result().problem);
      lines += EntryLine(entry);
      after = entry.id;
    }
    if (!WriteAll(fd, lines)) return failed("cannot write " + temporary + ": " + std::strerror(errno));
  }
  // The header already names the end entry as it was read at the start. An early end of the log or
  // a different last digest would contradict it, so the file is dropped.
  if (walk.Count() != through || walk.LastDigest() != to.digest) {
    return failed("the audit log changed while it was archived: entry " + std::to_string(through) +
                  " is not the one read first");
  }
  // Synced before the rename, so that the final name does not appear after a crash on contents
  // that had not reached the disk.
  if (fsync(fd) != 0) return failed("cannot sync " + temporary + ": " + std::strerror(errno));
  // Handled without `failed`, which would close the descriptor a second time.
  if (close(fd) != 0) {
    unlink(temporary.c_str());
    error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  // The first entry is the one after the cut: a cut at 100 archived through 250 gives
  // audit-101-250.jsonl.
  written = folder / ("audit-" + std::to_string(from.count + 1) + "-" + std::to_string(through) + ".jsonl");
  if (rename(temporary.c_str(), written.c_str()) != 0 || !SyncFolder(folder)) {
    error = "cannot put the audit archive " + written.string() + " in place: " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

ArchiveCheck VerifyAuditArchive(const fs::path& file, const ServiceSecrets& secrets) {
  ArchiveCheck result;
  // Returns a copy of `result`; `first` and `last` are still 0 in it when the header itself is
  // refused.
  const auto failed = [&](std::int64_t entry, std::string problem) {
    result.check = {false, entry, std::move(problem)};
    return result;
  };
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return failed(0, "cannot read " + file.string());
  FlatObject header;
  std::optional<AuditHead> from;
  std::optional<AuditHead> to;
  // Indexing the maps gives 0 or an empty text for a missing member, so a header without the
  // marker number fails the comparison with 1. The order matters: `to` and `from` are dereferenced
  // after both have parsed.
  if (!ParseFlatObject(line, header) || header.numbers["jov_audit_archive"] != 1 ||
      !(from = ParseAuditHead(header.texts["from"])) || !(to = ParseAuditHead(header.texts["to"])) ||
      to->count <= from->count) {
    return failed(0, file.string() + " is not an archive of the audit log: its first line does not say what it holds");
  }
  const std::int64_t fromKeyId = header.numbers["from_key_id"];
  const std::int64_t toKeyId = header.numbers["to_key_id"];
  const SecretKey* key = secrets.AuditKey(header.numbers["key_id"]);
  if (key == nullptr) {
    return failed(0, "the archive's header names audit key " + std::to_string(header.numbers["key_id"]) +
                         ", which the secrets file does not hold (another service's file, or a forged archive)");
  }
  // The header's range is used from here on, once its MAC matches; the key ids are covered as well
  // as the heads.
  if (AuditArchiveMac(*key, *from, fromKeyId, *to, toKeyId) != header.texts["mac"]) {
    return failed(0, "the archive's header was edited or forged: its authentication does not hold");
  }
  result.first = from->count + 1;
  result.last = to->count;
  AuditChainWalk walk(secrets);
  walk.StartAfter(*from, fromKeyId);
  while (std::getline(in, line)) {
    AuditEntry entry;
    // The walk's count continues from the header's start, so with `from` at 100 and two good lines
    // read, a bad third line is reported as entry 103.
    if (!EntryOfLine(line, entry)) return failed(walk.Count() + 1, "a line after entry " + std::to_string(walk.Count()) +
                                                                       " is not an entry of the log");
    if (entry.id > to->count) {
      return failed(entry.id, "entry " + std::to_string(entry.id) + " lies past the end the header names (" +
                                  std::to_string(to->count) + "): it was put there");
    }
    if (!walk.Add(entry)) return failed(walk.Result().entry, walk.Result().problem);
  }
  // Lines removed from the end leave a chain that still links correctly, so the header's count is
  // what reveals the loss.
  if (walk.Count() != to->count) {
    return failed(walk.Count() + 1, "the archive ends at entry " + std::to_string(walk.Count()) +
                                        ", yet its header names entry " + std::to_string(to->count) +
                                        ": entries were cut off its end");
  }
  if (walk.LastDigest() != to->digest || walk.LastKeyId() != toKeyId) {
    return failed(to->count, "entry " + std::to_string(to->count) + " is not the one the header names");
  }
  return result;
}

}  // namespace jov_server
