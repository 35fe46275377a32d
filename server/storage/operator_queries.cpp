// Tables operators, audit_log and api_tokens: the people who may open the
// status page, the append-only, chained record of every change made to the
// service, and the programs' tokens.
#include "server/common/clock.h"
#include "server/storage/audit_chain.h"
#include "server/storage/sql_storage_class.h"

namespace jov_server {

using sql::CallMode;
using sql::Connection;
using sql::Value;

namespace {

// Held while an entry is chained to the last ("JOVAUDIT"'s first half).
constexpr std::int32_t kAuditLock = 0x4A4F5641;

// Reads by position: name, role, hash, created. Operators and FindOperator select the columns in
// this order and must go on doing so, since the three text columns could be swapped without a
// compile error.
OperatorRecord OperatorOfRow(const sql::Rows& rows, std::size_t i) {
  return {rows.Text(i, 0), rows.Text(i, 1), rows.Text(i, 2), rows.Int(i, 3)};
}

// The audit log's rows, as every read of it selects them.
#define JOV_AUDIT_COLUMNS \
  "SELECT id, at, actor_kind, actor, action, target, before_value, after_value, prev_digest, digest, key_id "
// The indexes follow the column order of JOV_AUDIT_COLUMNS, so a column added there goes last, or
// the numbers here move with it. Whatever the vector held is replaced, not added to. The result is
// true even for no rows, which lets callers write "rows && AuditEntriesOf(...)" and have false
// mean a failed query.
bool AuditEntriesOf(const sql::Rows& rows, std::vector<AuditEntry>& entries) {
  entries.clear();
  for (std::size_t i = 0; i < rows.Count(); ++i) {
    entries.push_back({rows.Int(i, 0), rows.Int(i, 1), rows.Text(i, 2), rows.Text(i, 3), rows.Text(i, 4),
                       rows.Text(i, 5), rows.Text(i, 6), rows.Text(i, 7), rows.Text(i, 8), rows.Text(i, 9),
                       rows.Int(i, 10)});
  }
  return true;
}

// Which key an audit key id stands for, recorded in the settings.
std::string FingerprintSetting(std::int64_t keyId) { return "audit_key_" + std::to_string(keyId) + "_fingerprint"; }

}  // namespace

// Appends one entry inside the caller's open transaction, so that the entry and the change it
// records commit together. The caller fills in the time, actor, action, target and values; id,
// prevDigest, keyId and digest are set here, whatever the entry held. With entry 41 the newest,
// the new one becomes 42 and carries 41's digest as prevDigest; in an empty log it becomes 1.
bool AppendAudit(Connection& conn, const AuditEntry& entry, const SecretKey* key) {
  // Without a key the append fails instead of writing an unkeyed entry, so a caller that passes
  // the failure on makes no change that goes unrecorded.
  if (key == nullptr) return conn.Fail("no audit key: changes are made with the service's secrets file (--secrets)");
  // PostgreSQL: one instance at a time past here until its commit; SQLite's
  // write transaction excludes every other writer already.
  if (!conn.LockUntilCommit(kAuditLock, "audit_log")) return false;
  // Read after the lock is taken: two writers that both saw 41 as the newest would both try to
  // make 42.
  const auto last = conn.Exec("SELECT id, digest FROM audit_log ORDER BY id DESC LIMIT 1");
  if (!last) return false;
  AuditEntry chained = entry;
  chained.id = last->Empty() ? 1 : last->Int(0, 0) + 1;
  chained.prevDigest = last->Empty() ? std::string() : last->Text(0, 1);
  chained.keyId = key->id;
  // Computed last, because the digest is made from the entry with its id, prevDigest and keyId
  // already in place.
  chained.digest = AuditDigest(chained, key);
  return conn.Run(
      "INSERT INTO audit_log (id, at, actor_kind, actor, action, target, before_value, after_value, prev_digest, "
      "digest, key_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
      {Value::Int(chained.id), Value::Int(chained.at), Value::Text(chained.actorKind), Value::Text(chained.actor),
       Value::Text(chained.action), Value::Text(chained.target), Value::Text(chained.before),
       Value::Text(chained.after), Value::Text(chained.prevDigest), Value::Text(chained.digest),
       Value::Int(chained.keyId)});
}

// Adds an operator or, if the name exists, replaces its role and hash. The first created time
// stays: setting a new password does not make the operator look new.
bool SqlStorage::SetOperator(const OperatorRecord& op) {
  return Statement(
      "INSERT INTO operators (name, role, hash, created) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (name) DO UPDATE SET role = excluded.role, hash = excluded.hash",
      {Value::Text(op.name), Value::Text(op.role), Value::Text(op.hash), Value::Int(op.created)});
}

// Gives nullopt when the database fails, false when there is no such operator, and true when one
// was removed.
std::optional<bool> SqlStorage::RemoveOperator(std::string_view name) {
  bool removed = false;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    const auto deleted = conn.Exec("DELETE FROM operators WHERE name = ?1", {Value::Text(name)});
    if (!deleted) return false;
    // The name is the primary key, so the count is 0 or 1. With 0 nothing changed, and
    // NothingToAudit is called because there is no change to record.
    removed = deleted->Changed() > 0;
    if (!removed) NothingToAudit();
    return true;
  });
  if (!ok) return std::nullopt;
  return removed;
}

// All operators by name, with their hashes. An empty vector means there are none; nullopt means
// the query failed.
std::optional<std::vector<OperatorRecord>> SqlStorage::Operators() {
  std::vector<OperatorRecord> operators;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec("SELECT name, role, hash, created FROM operators ORDER BY name");
    if (!rows) return false;
    for (std::size_t i = 0; i < rows->Count(); ++i) operators.push_back(OperatorOfRow(*rows, i));
    return true;
  });
  if (!ok) return std::nullopt;
  return operators;
}

// The outer optional is empty when the query failed, the inner one when no operator has the name.
// A caller must test both, or a database error looks like an unknown operator.
std::optional<std::optional<OperatorRecord>> SqlStorage::FindOperator(std::string_view name) {
  std::optional<OperatorRecord> found;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows =
        conn.Exec("SELECT name, role, hash, created FROM operators WHERE name = ?1", {Value::Text(name)});
    if (!rows) return false;
    if (!rows->Empty()) found = OperatorOfRow(*rows, 0);
    return true;
  });
  if (!ok) return std::nullopt;
  return found;
}

// The whole log in one vector, oldest first. That is the order of the chain, so each entry's
// prevDigest can be compared with the digest just before it.
std::optional<std::vector<AuditEntry>> SqlStorage::AuditLog() {
  std::vector<AuditEntry> entries;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(JOV_AUDIT_COLUMNS "FROM audit_log ORDER BY id");
    return rows && AuditEntriesOf(*rows, entries);
  });
  if (!ok) return std::nullopt;
  return entries;
}

// One page, newest first. beforeId 0 starts at the newest entry; after that the caller passes the
// last id it got. With entries 1 to 10 and a limit of 3, 0 gives 10, 9, 8 and then 8 gives 7, 6,
// 5. Paging by id keeps the pages steady while new entries are appended.
std::optional<std::vector<AuditEntry>> SqlStorage::AuditPage(std::int64_t beforeId, std::size_t limit) {
  std::vector<AuditEntry> entries;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(
        JOV_AUDIT_COLUMNS "FROM audit_log WHERE ?1 = 0 OR id < ?1 ORDER BY id DESC LIMIT ?2",
        {Value::Int(beforeId), Value::Int(static_cast<std::int64_t>(limit))});
    return rows && AuditEntriesOf(*rows, entries);
  });
  if (!ok) return std::nullopt;
  return entries;
}

// The opposite direction to AuditPage: oldest first, from the entry after afterId. Passing the
// last id received goes on without a gap or a repeat, and an empty vector means there is nothing
// newer.
std::optional<std::vector<AuditEntry>> SqlStorage::AuditAfter(std::int64_t afterId, std::size_t limit) {
  std::vector<AuditEntry> entries;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(JOV_AUDIT_COLUMNS "FROM audit_log WHERE id > ?1 ORDER BY id LIMIT ?2",
                                {Value::Int(afterId), Value::Int(static_cast<std::int64_t>(limit))});
    return rows && AuditEntriesOf(*rows, entries);
  });
  if (!ok) return std::nullopt;
  return entries;
}

// The number and digest of the newest entry, or a default AuditHead for an empty log. As
// AppendAudit numbers entries from 1 in steps of one and a cut leaves the newest in place, the
// number also tells how many were ever appended.
std::optional<AuditHead> SqlStorage::CurrentAuditHead() {
  AuditHead head;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec("SELECT id, digest FROM audit_log ORDER BY id DESC LIMIT 1");
    if (!rows) return false;
    if (!rows->Empty()) head = {rows->Int(0, 0), rows->Text(0, 1)};
    return true;
  });
  if (!ok) return std::nullopt;
  return head;
}

// The outer optional is empty on failure, the inner one while the log has not been cut. The mac is
// returned as stored; it is not checked here.
std::optional<std::optional<AuditCut>> SqlStorage::CurrentAuditCut() {
  std::optional<AuditCut> cut;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    // Each run of the body starts from no cut, so an older value cannot remain when the row is
    // absent.
    cut.reset();
    const auto rows = conn.Exec("SELECT entry, digest, entry_key_id, key_id, mac, at FROM audit_cut WHERE id = 1");
    if (!rows) return false;
    if (!rows->Empty()) {
      // The order matters: first the key id of the removed entry, then the key id of the row's own
      // mac. Both are integers, so a swap would compile.
      cut = AuditCut{{rows->Int(0, 0), rows->Text(0, 1)}, rows->Int(0, 2), rows->Int(0, 3), rows->Text(0, 4),
                     rows->Int(0, 5)};
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return cut;
}

// Finds how far the log may be cut so that entries made at or after "before" stay: one less than
// the first such entry's id. With entries 5 to 9 made at 100, 200, 300, 400 and 500, a before of
// 300 gives 6. A before of 900 matches none, so the newest id, 9, is used and gives 8. An empty
// log gives 0.
std::optional<std::int64_t> SqlStorage::LastAuditEntryBefore(std::int64_t before) {
  std::int64_t last = 0;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    // The newest entry stays, whatever its age: the next is chained to it.
    const auto rows = conn.Exec(
        "SELECT COALESCE((SELECT MIN(id) FROM audit_log WHERE at >= ?1), (SELECT MAX(id) FROM audit_log), 1) - 1",
        {Value::Int(before)});
    if (!rows) return false;
    // A SELECT without FROM yields exactly one row, and COALESCE ends in 1, so there is a number
    // to read even from an empty table.
    last = rows->Int(0, 0);
    return true;
  });
  if (!ok) return std::nullopt;
  return last;
}

// Removes the entries after expectedCut up to and including through, and records the last of them
// as the new start of the chain. It gives true when cut, false when the cut is no longer at
// expectedCut, and nullopt on failure. The entries are not archived here, so that must be done
// before the call.
std::optional<bool> SqlStorage::CutAuditLog(std::int64_t expectedCut, std::int64_t through, std::int64_t now) {
  const std::shared_ptr<const ServiceSecrets> keys = AuditKeys();
  if (!keys) return Fail("no audit key: the log is cut with the service's secrets file"), std::nullopt;
  const SecretKey& key = keys->CurrentAuditKey();
  bool cut = false;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    cut = false;
    // The appends' lock: the entries' ends, and the cut, move one at a time.
    if (!conn.LockUntilCommit(kAuditLock, "audit_log")) return false;
    // No row yet counts as a cut at 0, so the first cut is made with expectedCut 0.
    const auto current = conn.Exec("SELECT entry FROM audit_cut WHERE id = 1");
    if (!current) return false;
    if ((current->Empty() ? 0 : current->Int(0, 0)) != expectedCut) return true;  // another cut it meanwhile
    // Read before the DELETE, which removes this very row: its digest is what the next entry is
    // chained to.
    const auto last = conn.Exec(
        "SELECT l.digest, l.key_id, (SELECT MAX(id) FROM audit_log) FROM audit_log l WHERE l.id = ?1",
        {Value::Int(through)});
    if (!last) return false;
    // This also stops a through at or below the present cut, as those entries are gone already.
    if (last->Empty()) return conn.Fail("no audit entry " + std::to_string(through) + " to cut the log at");
    // The newest entry must remain, because AppendAudit takes the next number and prevDigest from
    // it; an emptied log would start again at 1.
    if (last->Int(0, 2) <= through) return conn.Fail("the newest audit entry is never cut");
    const auto deleted = conn.Exec("DELETE FROM audit_log WHERE id > ?1 AND id <= ?2",
                                   {Value::Int(expectedCut), Value::Int(through)});
    if (!deleted) return false;
    // Ids run without gaps, so the count must match: from 4 through 6, entries 5 and 6 go, which
    // is 2. A smaller count means some were missing already, and a cut would hide that.
    if (deleted->Changed() != static_cast<std::uint64_t>(through - expectedCut)) {
      return conn.Fail("audit entries " + std::to_string(expectedCut + 1) + " to " + std::to_string(through) +
                       " are not all there: the log is not cut where entries are missing");
    }
    // headKeyId is the key the removed entry was made with, which may be an older one than key,
    // the key that authenticates this row. The other fields are filled in first, then the mac is
    // made from the record.
    AuditCut record{{through, last->Text(0, 0)}, last->Int(0, 1), key.id, "", now};
    record.mac = AuditCutMac(key, record);
    cut = true;
    // The row with id 1 is replaced by each later cut. It is written in the same transaction as
    // the DELETE, so the log's start and the recorded cut move together.
    return conn.Run(
        "INSERT INTO audit_cut (id, entry, digest, entry_key_id, key_id, mac, at) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT (id) DO UPDATE SET entry = excluded.entry, digest = excluded.digest, "
        "entry_key_id = excluded.entry_key_id, key_id = excluded.key_id, mac = excluded.mac, at = excluded.at",
        {Value::Int(record.head.count), Value::Text(record.head.digest), Value::Int(record.headKeyId),
         Value::Int(record.keyId), Value::Text(record.mac), Value::Int(record.at)});
  });
  if (!ok) return std::nullopt;
  return cut;
}

// Ties the current audit key to this database. The first time a key id is met, its fingerprint is
// stored; later the stored one must match. If the newest entry was made with another key, an entry
// for the change is appended under the new key. On false, error says why.
bool SqlStorage::AnchorAuditKey(std::string& error) {
  const std::shared_ptr<const ServiceSecrets> keys = AuditKeys();
  if (!keys) {
    error = "no audit key";
    return false;
  }
  const SecretKey& key = keys->CurrentAuditKey();
  std::string mismatch;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    // Taken before anything is read, so two instances starting together cannot both find the
    // fingerprint missing or both append the entry for the change.
    if (!conn.LockUntilCommit(kAuditLock, "audit_log")) return false;
    const std::string fingerprint = ServiceSecrets::Fingerprint(key);
    const auto recorded = conn.Exec("SELECT value FROM settings WHERE name = ?1", {Value::Text(FingerprintSetting(key.id))});
    if (!recorded) return false;
    // Same key id, different key. The body returns true because the database itself worked;
    // mismatch carries the message out, and nothing has been written by then.
    if (!recorded->Empty() && recorded->Text(0, 0) != fingerprint) {
      mismatch = "audit key " + std::to_string(key.id) +
                 " of the secrets file is not the one this database's entries were made with: every instance "
                 "must read the same secrets file";
      return true;
    }
    if (recorded->Empty() &&
        !conn.Run("INSERT INTO settings (name, value) VALUES (?1, ?2)",
                  {Value::Text(FingerprintSetting(key.id)), Value::Text(fingerprint)})) {
      return false;
    }
    const auto last = conn.Exec("SELECT key_id FROM audit_log ORDER BY id DESC LIMIT 1");
    if (!last) return false;
    // An empty log has nothing to anchor, and a newest entry with this key id shows the change is
    // recorded already, so repeated starts add no entries.
    if (last->Empty() || last->Int(0, 0) == key.id) return true;
    const std::int64_t before = last->Int(0, 0);
    AuditEntry entry;
    entry.at = UnixSeconds();
    entry.actorKind = "service";
    entry.actor = "secrets file";
    entry.action = "audit key";
    entry.target = "audit key " + std::to_string(key.id);
    // Key id 0 marks entries made before keys were used. Going from key 1 to key 2 is recorded as
    // "audit key 1" before and "audit key 2" after.
    entry.before = before == 0 ? "entries without a key" : "audit key " + std::to_string(before);
    entry.after = "audit key " + std::to_string(key.id);
    return AppendAudit(conn, entry, &key);
  });
  if (!ok) {
    error = "cannot record the audit key: " + LastError();
    return false;
  }
  if (!mismatch.empty()) {
    error = mismatch;
    return false;
  }
  return true;
}

// Makes a token, or makes it anew under a name whose token was revoked. A name still in force is
// left untouched and gives false. The conflict clause covers the name alone: a hash that another
// token already has breaks its UNIQUE rule and gives nullopt.
std::optional<bool> SqlStorage::CreateToken(const ApiToken& token) {
  bool made = false;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    const auto inserted = conn.Exec(
        "INSERT INTO api_tokens (name, role, hash, created, revoked) VALUES (?1, ?2, ?3, ?4, NULL) "
        "ON CONFLICT (name) DO UPDATE SET role = excluded.role, hash = excluded.hash, created = excluded.created, "
        "revoked = NULL WHERE api_tokens.revoked IS NOT NULL",
        {Value::Text(token.name), Value::Text(token.role), Value::Text(token.hash), Value::Int(token.created)});
    if (!inserted) return false;
    // When the WHERE of the upsert rejects the existing row, no row counts as changed; that is how
    // a name still in force is told apart.
    made = inserted->Changed() > 0;
    if (!made) NothingToAudit();
    return true;
  });
  if (!ok) return std::nullopt;
  return made;
}

// The row stays, with the time it was revoked, so the token can still be listed. False means the
// name is unknown or was revoked before; in the second case the first time is kept.
std::optional<bool> SqlStorage::RevokeToken(std::string_view name, std::int64_t now) {
  bool revoked = false;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    const auto updated = conn.Exec("UPDATE api_tokens SET revoked = ?2 WHERE name = ?1 AND revoked IS NULL",
                                   {Value::Text(name), Value::Int(now)});
    if (!updated) return false;
    revoked = updated->Changed() > 0;
    if (!revoked) NothingToAudit();
    return true;
  });
  if (!ok) return std::nullopt;
  return revoked;
}

// Lists all tokens by name, the revoked ones too. The hash is not selected and is left empty in
// the result, so these records cannot be used to compare tokens.
std::optional<std::vector<ApiToken>> SqlStorage::Tokens() {
  std::vector<ApiToken> tokens;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec("SELECT name, role, created, revoked FROM api_tokens ORDER BY name");
    if (!rows) return false;
    for (std::size_t i = 0; i < rows->Count(); ++i) {
      ApiToken token{rows->Text(i, 0), rows->Text(i, 1), "", rows->Int(i, 2), std::nullopt};
      // NULL means still in force, so it must stay an empty optional and not be read as the time
      // 0.
      if (!rows->IsNull(i, 3)) token.revoked = rows->Int(i, 3);
      tokens.push_back(std::move(token));
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return tokens;
}

// Looks a token up by its hash, which the caller computes. A revoked token gives the same empty
// inner optional as an unknown one, while a failed query gives an empty outer one. The hash is
// UNIQUE, so there is at most one row.
std::optional<std::optional<ApiToken>> SqlStorage::TokenByHash(std::string_view hash) {
  std::optional<ApiToken> found;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec("SELECT name, role, hash, created FROM api_tokens WHERE hash = ?1 AND revoked IS NULL",
                                {Value::Text(hash)});
    if (!rows) return false;
    if (!rows->Empty()) found = ApiToken{rows->Text(0, 0), rows->Text(0, 1), rows->Text(0, 2), rows->Int(0, 3), std::nullopt};
    return true;
  });
  if (!ok) return std::nullopt;
  return found;
}

}  // namespace jov_server
