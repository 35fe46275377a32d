// Tables operators, audit_log and api_tokens: the people who may open the
// status page, the append-only, chained record of every change made to the
// service, and the programs' tokens.
#include "server/storage/audit_chain.h"
#include "server/storage/sql_storage_class.h"

namespace jov_server {

using sql::CallMode;
using sql::Connection;
using sql::Value;

namespace {

// Held while an entry is chained to the last ("JOVAUDIT"'s first half).
constexpr std::int32_t kAuditLock = 0x4A4F5641;

OperatorRecord OperatorOfRow(const sql::Rows& rows, std::size_t i) {
  return {rows.Text(i, 0), rows.Text(i, 1), rows.Text(i, 2), rows.Int(i, 3)};
}

// The audit log's rows, as both of its reads select them.
bool AuditEntriesOf(const sql::Rows& rows, std::vector<AuditEntry>& entries) {
  entries.clear();
  for (std::size_t i = 0; i < rows.Count(); ++i) {
    entries.push_back({rows.Int(i, 0), rows.Int(i, 1), rows.Text(i, 2), rows.Text(i, 3), rows.Text(i, 4),
                       rows.Text(i, 5), rows.Text(i, 6), rows.Text(i, 7), rows.Text(i, 8), rows.Text(i, 9)});
  }
  return true;
}

}  // namespace

bool AppendAudit(Connection& conn, const AuditEntry& entry) {
  // PostgreSQL: one instance at a time past here until its commit; SQLite's
  // write transaction excludes every other writer already.
  if (!conn.LockUntilCommit(kAuditLock, "audit_log")) return false;
  const auto last = conn.Exec("SELECT id, digest FROM audit_log ORDER BY id DESC LIMIT 1");
  if (!last) return false;
  AuditEntry chained = entry;
  chained.id = last->Empty() ? 1 : last->Int(0, 0) + 1;
  chained.prevDigest = last->Empty() ? std::string() : last->Text(0, 1);
  chained.digest = AuditDigest(chained);
  return conn.Run(
      "INSERT INTO audit_log (id, at, actor_kind, actor, action, target, before_value, after_value, prev_digest, "
      "digest) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      {Value::Int(chained.id), Value::Int(chained.at), Value::Text(chained.actorKind), Value::Text(chained.actor),
       Value::Text(chained.action), Value::Text(chained.target), Value::Text(chained.before),
       Value::Text(chained.after), Value::Text(chained.prevDigest), Value::Text(chained.digest)});
}

bool SqlStorage::SetOperator(const OperatorRecord& op) {
  return Statement(
      "INSERT INTO operators (name, role, hash, created) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (name) DO UPDATE SET role = excluded.role, hash = excluded.hash",
      {Value::Text(op.name), Value::Text(op.role), Value::Text(op.hash), Value::Int(op.created)});
}

std::optional<bool> SqlStorage::RemoveOperator(std::string_view name) {
  bool removed = false;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    const auto deleted = conn.Exec("DELETE FROM operators WHERE name = ?1", {Value::Text(name)});
    if (!deleted) return false;
    removed = deleted->Changed() > 0;
    if (!removed) NothingToAudit();
    return true;
  });
  if (!ok) return std::nullopt;
  return removed;
}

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

std::optional<std::vector<AuditEntry>> SqlStorage::AuditLog() {
  std::vector<AuditEntry> entries;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(
        "SELECT id, at, actor_kind, actor, action, target, before_value, after_value, prev_digest, digest "
        "FROM audit_log ORDER BY id");
    return rows && AuditEntriesOf(*rows, entries);
  });
  if (!ok) return std::nullopt;
  return entries;
}

std::optional<std::vector<AuditEntry>> SqlStorage::AuditAfter(std::int64_t afterId, std::size_t limit) {
  std::vector<AuditEntry> entries;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(
        "SELECT id, at, actor_kind, actor, action, target, before_value, after_value, prev_digest, digest "
        "FROM audit_log WHERE id > ?1 ORDER BY id LIMIT ?2",
        {Value::Int(afterId), Value::Int(static_cast<std::int64_t>(limit))});
    return rows && AuditEntriesOf(*rows, entries);
  });
  if (!ok) return std::nullopt;
  return entries;
}

std::optional<std::vector<AuditEntry>> SqlStorage::AuditPage(std::int64_t beforeId, std::size_t limit) {
  std::vector<AuditEntry> entries;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(
        "SELECT id, at, actor_kind, actor, action, target, before_value, after_value, prev_digest, digest "
        "FROM audit_log WHERE ?1 = 0 OR id < ?1 ORDER BY id DESC LIMIT ?2",
        {Value::Int(beforeId), Value::Int(static_cast<std::int64_t>(limit))});
    return rows && AuditEntriesOf(*rows, entries);
  });
  if (!ok) return std::nullopt;
  return entries;
}

std::optional<bool> SqlStorage::CreateToken(const ApiToken& token) {
  bool made = false;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    const auto inserted = conn.Exec(
        "INSERT INTO api_tokens (name, role, hash, created, revoked) VALUES (?1, ?2, ?3, ?4, NULL) "
        "ON CONFLICT (name) DO UPDATE SET role = excluded.role, hash = excluded.hash, created = excluded.created, "
        "revoked = NULL WHERE api_tokens.revoked IS NOT NULL",
        {Value::Text(token.name), Value::Text(token.role), Value::Text(token.hash), Value::Int(token.created)});
    if (!inserted) return false;
    made = inserted->Changed() > 0;
    if (!made) NothingToAudit();
    return true;
  });
  if (!ok) return std::nullopt;
  return made;
}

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

std::optional<std::vector<ApiToken>> SqlStorage::Tokens() {
  std::vector<ApiToken> tokens;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec("SELECT name, role, created, revoked FROM api_tokens ORDER BY name");
    if (!rows) return false;
    for (std::size_t i = 0; i < rows->Count(); ++i) {
      ApiToken token{rows->Text(i, 0), rows->Text(i, 1), "", rows->Int(i, 2), std::nullopt};
      if (!rows->IsNull(i, 3)) token.revoked = rows->Int(i, 3);
      tokens.push_back(std::move(token));
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return tokens;
}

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
