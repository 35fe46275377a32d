/*
 * Runs the storage's database calls and brings the schema up to date on opening. Queries pass
 * their work to Call, which hands it to the back end and records failures. Audited leaves an entry
 * in a thread-local slot, and the first successful writing Call on that thread and storage appends
 * it in its own transaction. OpenSqlStorage gives out a storage only once Migrate has succeeded.
 */
#include "server/storage/sql_storage.h"

#include "server/storage/schema.h"
#include "server/storage/sql_storage_class.h"

namespace jov_server {

using sql::CallMode;
using sql::Connection;
using sql::Value;

namespace {

// The entry of the Audited call running on this thread, for the first
// write it makes.
struct PendingAudit {
  // Compared with this in Call, so that a write to another SqlStorage made during the change does
  // not take the entry.
  const SqlStorage* storage;
  const AuditEntry* entry;
  // Set once the transaction has committed, also when NothingToAudit left the entry out; either
  // way Audited has no more to append.
  bool written = false;
  bool nothingChanged = false;
};
thread_local PendingAudit* tPendingAudit = nullptr;

}  // namespace

// Work may run more than once, so it must reset whatever it fills in. With an entry pending, a
// write runs as kTransaction even if it asked for kStatements, since the entry must commit with
// it.
bool SqlStorage::Call(CallMode mode, const std::function<bool(Connection&)>& work, bool writes) {
  errors_.Clear();
  std::string error;
  PendingAudit* const pending = tPendingAudit;
  const bool audited = pending != nullptr && pending->storage == this && !pending->written &&
                       (writes || mode == CallMode::kTransaction);
  if (!audited) {
    if (database_->Run(mode, work, error)) return true;
    return Fail(error);
  }
  // The change and its entry commit together or not at all.
  const std::shared_ptr<const ServiceSecrets> keys = AuditKeys();
  // Points into the object held by keys, which stays alive through the transaction even if
  // UseAuditKeys replaces the secrets meanwhile.
  const SecretKey* key = keys ? &keys->CurrentAuditKey() : nullptr;
  const bool ok = database_->Run(CallMode::kTransaction, [&](Connection& conn) {
    // A repeated attempt may find something to change where the one before did not.
    pending->nothingChanged = false;
    return work(conn) && (pending->nothingChanged || AppendAudit(conn, *pending->entry, key));
  }, error);
  if (!ok) return Fail(error);
  // After a failed write the entry stays pending, so a later write within the same change can
  // still carry it.
  pending->written = true;
  return true;
}

void SqlStorage::NothingToAudit() {
  if (tPendingAudit != nullptr && tPendingAudit->storage == this) tPendingAudit->nothingChanged = true;
}

// Runs change with entry pending on this thread. If change fails, nothing is appended here; if it
// succeeds without any write taking the entry, the entry gets a transaction of its own, and
// failing to store it makes the result false.
bool SqlStorage::Audited(const AuditEntry& entry, const std::function<bool()>& change) {
  PendingAudit pending{this, &entry};
  // Remembered and put back so that an Audited call inside another one hides the outer entry only
  // for its own duration.
  PendingAudit* const outer = tPendingAudit;
  tPendingAudit = &pending;
  const bool changed = change();
  tPendingAudit = outer;
  if (!changed) return false;
  if (pending.written) return true;
  // With an outer entry still in the slot, the Call below would take itself for that entry's write
  // and append it as well.
  tPendingAudit = nullptr;
  const std::shared_ptr<const ServiceSecrets> keys = AuditKeys();
  const SecretKey* key = keys ? &keys->CurrentAuditKey() : nullptr;
  const bool appended = Call(CallMode::kTransaction, [&](Connection& conn) { return AppendAudit(conn, entry, key); });
  tPendingAudit = outer;
  return appended;
}

// Copies the pointer under the lock, so the caller can go on using the secrets after they are
// replaced.
std::shared_ptr<const ServiceSecrets> SqlStorage::AuditKeys() const {
  std::lock_guard lock(auditKeysMutex_);
  return auditKeys_;
}

void SqlStorage::UseAuditKeys(std::shared_ptr<const ServiceSecrets> secrets) {
  std::lock_guard lock(auditKeysMutex_);
  auditKeys_ = std::move(secrets);
}

bool SqlStorage::Fail(const std::string& text) {
  failedCalls_.fetch_add(1, std::memory_order_relaxed);
  errors_.Set(std::string(database_->Kind()) + ": " + text);
  return false;
}

bool SqlStorage::Statement(const char* sql, std::initializer_list<Value> params) {
  // The final true marks a write, which lets Call attach a pending audit entry although the mode
  // is kStatements.
  return Call(CallMode::kStatements, [&](Connection& conn) { return conn.Run(sql, params); }, true);
}

std::optional<std::int64_t> SqlStorage::Integer(const char* sql) {
  std::int64_t value = 0;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(sql);
    if (!rows) return false;
    if (rows->Count() != 1) return conn.Fail("no answer");
    value = rows->Int(0, 0);
    return true;
  });
  if (!ok) return std::nullopt;
  return value;
}

// No row and an empty text both give ""; only a failed call gives nullopt.
std::optional<std::string> SqlStorage::TextOrEmpty(const char* sql, std::initializer_list<Value> params) {
  std::string text;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(sql, params);
    if (!rows) return false;
    text = rows->Empty() ? std::string() : rows->Text(0, 0);
    return true;
  });
  if (!ok) return std::nullopt;
  return text;
}

// Everything happens in one transaction: at version 5, scripts 6 and 7 run, and if 7 fails, 6 is
// undone too. With kAsItIs any version but the latest is refused.
bool SqlStorage::Migrate(const std::string& what, std::string& error, StorageOpening opening) {
  std::string refusal;
  const bool ok = Call(CallMode::kMigration, [&](Connection& conn) {
    refusal.clear();
    if (!conn.Run(schema::kVersionTable)) return false;
    const auto current = conn.Exec("SELECT version FROM schema_version WHERE id = 1");
    if (!current) return false;
    // A new database has no row yet and counts as version 0, so every migration runs.
    const std::int64_t version = current->Empty() ? 0 : current->Int(0, 0);
    if (version > schema::LatestVersion()) {
      refusal = schema::NewerVersionError(what, version);
      return conn.Fail(refusal);
    }
    if (opening == StorageOpening::kAsItIs && version != schema::LatestVersion()) {
      refusal = what + " holds schema version " + std::to_string(version) + ", not this server's " +
                std::to_string(schema::LatestVersion()) + ": it is taken as it is here, never changed (let serve "
                "or another command bring it up to date first)";
      return conn.Fail(refusal);
    }
    for (const schema::Migration& migration : schema::Migrations()) {
      if (migration.version <= version) continue;
      if (!conn.RunScript(migration.ScriptFor(database_->Kind()))) {
        return conn.Fail("migration " + std::to_string(migration.version) + ": " + conn.Error());
      }
      if (!conn.Run("INSERT INTO schema_version (id, version) VALUES (1, ?1) "
                    "ON CONFLICT (id) DO UPDATE SET version = excluded.version",
                    {Value::Int(migration.version)})) {
        return false;
      }
    }
    return true;
  });
  // A refusal already names the database and is given as it is; other failures get that name in
  // front of the back end's error.
  if (!ok) error = refusal.empty() ? what + ": " + LastError() : refusal;
  return ok;
}

std::unique_ptr<Storage> OpenSqlStorage(std::unique_ptr<sql::Database> database, const std::string& what,
                                        std::string& error, StorageOpening opening) {
  auto storage = std::make_unique<SqlStorage>(std::move(database));
  if (!storage->Migrate(what, error, opening)) return nullptr;
  return storage;
}

}  // namespace jov_server
