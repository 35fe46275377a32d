// Tables root_documents, release_documents, release_signatures and
// freshness_documents: what a device checks a release against.
#include "server/storage/sql_storage_class.h"

namespace jov_server {

using sql::CallMode;
using sql::Connection;
using sql::Value;

// Gives the documents in ascending version order. An empty vector means that none are stored,
// nullopt that the read failed.
std::optional<std::vector<std::string>> SqlStorage::RootDocuments() {
  std::vector<std::string> documents;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    // A repeated run of this work would otherwise append the same documents a second time.
    documents.clear();
    const auto rows = conn.Exec("SELECT document FROM root_documents ORDER BY version");
    if (!rows) return false;
    for (std::size_t i = 0; i < rows->Count(); ++i) documents.push_back(rows->Text(i, 0));
    return true;
  });
  if (!ok) return std::nullopt;
  return documents;
}

// The first document stored under a version stays: adding another under that version changes
// nothing and returns false, even if its bytes differ. Nullopt is kept for a database failure.
std::optional<bool> SqlStorage::AddRootDocument(std::int64_t version, std::string_view document, std::int64_t now) {
  bool added = false;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    const auto inserted = conn.Exec(
        "INSERT INTO root_documents (version, document, added) VALUES (?1, ?2, ?3) ON CONFLICT (version) DO NOTHING",
        {Value::Int(version), Value::Bytes(document), Value::Int(now)});
    if (!inserted) return false;
    added = inserted->Changed() > 0;
    // The transaction still succeeds, but an Audited call around it must not log a change that did
    // not happen.
    if (!added) NothingToAudit();
    return true;
  });
  if (!ok) return std::nullopt;
  return added;
}

// The outer optional is empty when the database failed, the inner one when the release has no
// document. A document without signatures comes back with an empty signature list.
std::optional<std::optional<StoredReleaseDocument>> SqlStorage::ReleaseDocument(std::int64_t releaseId) {
  std::optional<StoredReleaseDocument> found;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    found.reset();
    const auto document =
        conn.Exec("SELECT body, expires FROM release_documents WHERE release_id = ?1", {Value::Int(releaseId)});
    if (!document) return false;
    // No document is an answer, not an error: found stays empty and the call succeeds.
    if (document->Empty()) return true;
    const auto signatures = conn.Exec(
        "SELECT key_id, signature FROM release_signatures WHERE release_id = ?1 ORDER BY key_id",
        {Value::Int(releaseId)});
    if (!signatures) return false;
    found = StoredReleaseDocument{document->Text(0, 0), document->Int(0, 1), {}};
    for (std::size_t i = 0; i < signatures->Count(); ++i) {
      found->signatures.push_back({signatures->Text(i, 0), signatures->Text(i, 1)});
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return found;
}

// Stores a release's document once. If one exists, its body and expiry both stay as they are and
// the result is false, so signatures already stored for the release are not left beside a
// different body.
std::optional<bool> SqlStorage::SetReleaseDocument(std::int64_t releaseId, std::string_view body,
                                                   std::int64_t expires) {
  bool stored = false;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    const auto inserted = conn.Exec(
        "INSERT INTO release_documents (release_id, body, expires) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (release_id) DO NOTHING",
        {Value::Int(releaseId), Value::Bytes(body), Value::Int(expires)});
    if (!inserted) return false;
    stored = inserted->Changed() > 0;
    if (!stored) NothingToAudit();
    return true;
  });
  if (!ok) return std::nullopt;
  return stored;
}

// Returns how many signatures were new. One key has one signature per release, and the first
// stored wins: of three signatures where one key is already there, two are added and the result is
// 2. An empty vector gives 0.
std::optional<std::size_t> SqlStorage::AddReleaseSignatures(std::int64_t releaseId,
                                                            const std::vector<StoredSignature>& signatures) {
  std::size_t added = 0;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    // Counts from zero on each attempt, as a repeated run inserts again what the failed one rolled
    // back.
    added = 0;
    for (const StoredSignature& signature : signatures) {
      const auto inserted = conn.Exec(
          "INSERT INTO release_signatures (release_id, key_id, signature) VALUES (?1, ?2, ?3) "
          "ON CONFLICT (release_id, key_id) DO NOTHING",
          {Value::Int(releaseId), Value::Text(signature.keyId), Value::Text(signature.hex)});
      // One failed insert fails the whole transaction, so the signatures before it in the vector
      // are not kept either.
      if (!inserted) return false;
      added += inserted->Changed() > 0 ? 1 : 0;
    }
    // As long as at least one signature was new, the change is audited; only a call that added
    // none goes without an entry.
    if (added == 0) NothingToAudit();
    return true;
  });
  if (!ok) return std::nullopt;
  return added;
}

// Lists each document's release, expiry and signing keys without loading bodies or signatures. Two
// sorted queries are merged in memory, which avoids one signature query per release.
std::optional<std::vector<ReleaseDocumentHead>> SqlStorage::ReleaseDocumentHeads() {
  std::vector<ReleaseDocumentHead> heads;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    heads.clear();
    const auto documents = conn.Exec("SELECT release_id, expires FROM release_documents ORDER BY release_id");
    if (!documents) return false;
    const auto signatures = conn.Exec("SELECT release_id, key_id FROM release_signatures ORDER BY release_id, key_id");
    if (!signatures) return false;
    // Carries on from one document to the next and never moves back, so both queries must keep
    // ordering by release_id. With documents 3 and 5 and signatures for 3, 3, 4 and 5, release 3
    // takes the first two, the one for 4 is skipped and 5 takes the last.
    std::size_t next = 0;
    for (std::size_t i = 0; i < documents->Count(); ++i) {
      ReleaseDocumentHead head{documents->Int(i, 0), documents->Int(i, 1), {}};
      // Both in release order: one pass over the signatures.
      while (next < signatures->Count() && signatures->Int(next, 0) < head.releaseId) ++next;
      for (; next < signatures->Count() && signatures->Int(next, 0) == head.releaseId; ++next) {
        head.keyIds.push_back(signatures->Text(next, 1));
      }
      heads.push_back(std::move(head));
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return heads;
}

std::optional<std::vector<std::int64_t>> SqlStorage::ReleasesInUse() {
  std::vector<std::int64_t> releases;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    releases.clear();
    // The macro is joined to the ORDER BY by literal concatenation, so it must expand to a string
    // literal. ORDER BY 1 sorts by the first column, the release id read below.
    const auto rows = conn.Exec(JOV_RELEASES_IN_USE " ORDER BY 1");
    if (!rows) return false;
    for (std::size_t i = 0; i < rows->Count(); ++i) releases.push_back(rows->Int(i, 0));
    return true;
  });
  if (!ok) return std::nullopt;
  return releases;
}

// As in ReleaseDocument, the outer optional tells of a failed read and the inner one of an empty
// table. Newest means the highest version, not the latest made time.
std::optional<std::optional<StoredFreshness>> SqlStorage::NewestFreshness() {
  std::optional<StoredFreshness> newest;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    newest.reset();
    const auto rows = conn.Exec(
        "SELECT version, document, expires, made FROM freshness_documents ORDER BY version DESC LIMIT 1");
    if (!rows) return false;
    if (!rows->Empty()) newest = StoredFreshness{rows->Int(0, 0), rows->Text(0, 1), rows->Int(0, 2), rows->Int(0, 3)};
    return true;
  });
  if (!ok) return std::nullopt;
  return newest;
}

// Adds a version and drops old ones in the same transaction. A version already stored is left
// alone and gives false.
std::optional<bool> SqlStorage::AddFreshness(const StoredFreshness& freshness, std::size_t keep) {
  bool added = false;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    const auto inserted = conn.Exec(
        "INSERT INTO freshness_documents (version, document, expires, made) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (version) DO NOTHING",
        {Value::Int(freshness.version), Value::Bytes(freshness.document), Value::Int(freshness.expires),
         Value::Int(freshness.made)});
    if (!inserted) return false;
    added = inserted->Changed() > 0;
    // Nothing new was stored, so there is nothing to trim.
    if (!added) return true;
    // Trims by version number, not by row count: adding version 10 with keep 3 deletes 7 and below
    // and leaves 8 to 10. keep must be at least 1, or the row just inserted goes too.
    return conn.Run("DELETE FROM freshness_documents WHERE version <= ?1",
                    {Value::Int(freshness.version - static_cast<std::int64_t>(keep))});
  });
  if (!ok) return std::nullopt;
  return added;
}

}  // namespace jov_server
