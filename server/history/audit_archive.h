// The audit log's archive: before entries are cut off the log, they are
// written to a file of JSON lines, made durable first. Its first line
// names where the entries begin and end (the heads before the first and
// of the last, with their audit key ids), authenticated with an audit key,
// so that the file verifies on its own: an entry edited, removed, added,
// reordered or cut off its end breaks the chain or the header.
//
//   {"jov_audit_archive": 1, "from": "0:", "from_key_id": 0, "to": "100:ab…", "to_key_id": 1, "key_id": 1, "mac": "…"}
//   {"id": 1, "at": 1700000000, "actor_kind": "command line", "actor": "maker", ..., "key_id": 1}
//
// A text field that is not UTF-8 (a row of an early version) is written
// as "<field>_hex" with its bytes in hex, so that every byte the digests
// cover is kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "server/auth/service_secrets.h"
#include "server/storage/audit_chain.h"
#include "server/storage/storage.h"

namespace jov_server {

// Writes the log's entries after `cut` (none: from the first) up to entry
// `through` to a new file "audit-FIRST-LAST.jsonl" in `folder` (made when
// missing), checking their chain as it reads them: a chain that does not
// hold is not archived. The file is synced, renamed into place and its
// folder synced before it returns true with `written` set.
bool WriteAuditArchive(Storage& storage, const ServiceSecrets& secrets, const std::optional<AuditCut>& cut,
                       std::int64_t through, const std::filesystem::path& folder, std::filesystem::path& written,
                       std::string& error);

struct ArchiveCheck {
  AuditCheck check;
  std::int64_t first = 0;  // the entries the archive holds
  std::int64_t last = 0;
};

// Verifies an archive file on its own with the audit keys of `secrets`.
ArchiveCheck VerifyAuditArchive(const std::filesystem::path& file, const ServiceSecrets& secrets);

}  // namespace jov_server
