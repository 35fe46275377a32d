// Migration 4: named operators, the audit log and the programs' API
// tokens. The status page's one admin password becomes the operator
// "admin", who may change things; the setting that held it goes.
// audit_log is appended to only: each entry's digest chains it to the one
// before (see audit_chain.h).
#pragma once

namespace jov_server::schema::migrations {

// operators.role: viewer or operator; hash: crypto_pwhash_str (Argon2id).
// audit_log.actor_kind: command line, operator, token or service;
// before_value, after_value: short snapshots of what changed.
// api_tokens.hash: the SHA-256 (hex) of the token, looked up by value;
// revoked: when, NULL while it holds.
inline constexpr const char* kSqlite4 = R"(
CREATE TABLE operators (
  name TEXT PRIMARY KEY,
  role TEXT NOT NULL CHECK (role IN ('viewer', 'operator')),
  hash TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE audit_log (
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  actor_kind TEXT NOT NULL,
  actor TEXT NOT NULL,
  action TEXT NOT NULL,
  target TEXT NOT NULL,
  before_value TEXT NOT NULL,
  after_value TEXT NOT NULL,
  prev_digest TEXT NOT NULL,
  digest TEXT NOT NULL
);
CREATE TABLE api_tokens (
  name TEXT PRIMARY KEY,
  role TEXT NOT NULL CHECK (role IN ('viewer', 'operator')),
  hash TEXT NOT NULL UNIQUE,
  created INTEGER NOT NULL,
  revoked INTEGER
);
INSERT INTO operators (name, role, hash, created)
  SELECT 'admin', 'operator', value, CAST(strftime('%s', 'now') AS INTEGER) FROM settings
  WHERE name = 'admin_password_hash' AND value <> '';
DELETE FROM settings WHERE name = 'admin_password_hash';
)";

inline constexpr const char* kPostgres4 = R"(
CREATE TABLE operators (
  name TEXT PRIMARY KEY,
  role TEXT NOT NULL CHECK (role IN ('viewer', 'operator')),
  hash TEXT NOT NULL,
  created BIGINT NOT NULL
);
CREATE TABLE audit_log (
  id BIGINT PRIMARY KEY,
  at BIGINT NOT NULL,
  actor_kind TEXT NOT NULL,
  actor TEXT NOT NULL,
  action TEXT NOT NULL,
  target TEXT NOT NULL,
  before_value TEXT NOT NULL,
  after_value TEXT NOT NULL,
  prev_digest TEXT NOT NULL,
  digest TEXT NOT NULL
);
CREATE TABLE api_tokens (
  name TEXT PRIMARY KEY,
  role TEXT NOT NULL CHECK (role IN ('viewer', 'operator')),
  hash TEXT NOT NULL UNIQUE,
  created BIGINT NOT NULL,
  revoked BIGINT
);
INSERT INTO operators (name, role, hash, created)
  SELECT 'admin', 'operator', value, CAST(EXTRACT(EPOCH FROM now()) AS BIGINT) FROM settings
  WHERE name = 'admin_password_hash' AND value <> '';
DELETE FROM settings WHERE name = 'admin_password_hash';
)";

}  // namespace jov_server::schema::migrations
