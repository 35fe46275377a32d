// Migration 1: the first schema. Landed: its text is never edited (a test
// keeps its digests); a change of layout is a migration of its own.
#pragma once

namespace jov_server::schema::migrations {

// Everything. Times are Unix seconds unless named _ms.
// sessions.log_folder is NULL and log_refused 1 after a refused
// announcement, so the uploads that follow it are refused too.
inline constexpr const char* kSqlite1 = R"(
CREATE TABLE settings (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE accounts (
  serial TEXT PRIMARY KEY,
  hash TEXT NOT NULL,
  updated INTEGER NOT NULL
);
CREATE TABLE lists (
  key TEXT PRIMARY KEY,
  encoded BLOB NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  serial TEXT NOT NULL,
  account_stamp TEXT NOT NULL,
  list_key TEXT NOT NULL REFERENCES lists (key),
  log_folder TEXT,
  log_refused INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL,
  last_use INTEGER NOT NULL
);
CREATE INDEX sessions_serial ON sessions (serial, created);
CREATE INDEX sessions_list_key ON sessions (list_key);
CREATE TABLE login_failures (
  kind INTEGER NOT NULL,
  key TEXT NOT NULL,
  failures INTEGER NOT NULL,
  locked_until_ms INTEGER NOT NULL,
  last_failure_ms INTEGER NOT NULL,
  PRIMARY KEY (kind, key)
);
CREATE TABLE devices (
  serial TEXT PRIMARY KEY,
  first_check INTEGER NOT NULL,
  last_check INTEGER NOT NULL,
  client_version TEXT NOT NULL,
  list_entries INTEGER NOT NULL,
  list_bytes INTEGER NOT NULL,
  files_sent INTEGER NOT NULL,
  bytes_sent INTEGER NOT NULL,
  update_ended INTEGER NOT NULL,
  update_ended_at INTEGER NOT NULL,
  logs_received INTEGER NOT NULL,
  log_bytes INTEGER NOT NULL,
  last_log INTEGER NOT NULL
);
CREATE TABLE check_ins (
  serial TEXT NOT NULL,
  at INTEGER NOT NULL,
  client_version TEXT NOT NULL
);
CREATE INDEX check_ins_at ON check_ins (at);
CREATE TABLE logs (
  serial TEXT NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  received INTEGER NOT NULL,
  PRIMARY KEY (serial, path)
);
)";

inline constexpr const char* kPostgres1 = R"(
CREATE TABLE settings (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE accounts (
  serial TEXT PRIMARY KEY,
  hash TEXT NOT NULL,
  updated BIGINT NOT NULL
);
CREATE TABLE lists (
  key TEXT PRIMARY KEY,
  encoded BYTEA NOT NULL,
  created BIGINT NOT NULL
);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  serial TEXT NOT NULL,
  account_stamp TEXT NOT NULL,
  list_key TEXT NOT NULL REFERENCES lists (key),
  log_folder TEXT,
  log_refused BOOLEAN NOT NULL DEFAULT FALSE,
  created BIGINT NOT NULL,
  last_use BIGINT NOT NULL,
  made BIGSERIAL NOT NULL  -- the order of sessions made in the same second
);
CREATE INDEX sessions_serial ON sessions (serial, created);
CREATE INDEX sessions_list_key ON sessions (list_key);
CREATE TABLE login_failures (
  kind INTEGER NOT NULL,
  key TEXT NOT NULL,
  failures BIGINT NOT NULL,
  locked_until_ms BIGINT NOT NULL,
  last_failure_ms BIGINT NOT NULL,
  PRIMARY KEY (kind, key)
);
CREATE TABLE devices (
  serial TEXT PRIMARY KEY,
  first_check BIGINT NOT NULL,
  last_check BIGINT NOT NULL,
  client_version TEXT NOT NULL,
  list_entries BIGINT NOT NULL,
  list_bytes BIGINT NOT NULL,
  files_sent BIGINT NOT NULL,
  bytes_sent BIGINT NOT NULL,
  update_ended BOOLEAN NOT NULL,
  update_ended_at BIGINT NOT NULL,
  logs_received BIGINT NOT NULL,
  log_bytes BIGINT NOT NULL,
  last_log BIGINT NOT NULL
);
CREATE TABLE check_ins (
  serial TEXT NOT NULL,
  at BIGINT NOT NULL,
  client_version TEXT NOT NULL
);
CREATE INDEX check_ins_at ON check_ins (at);
CREATE TABLE logs (
  serial TEXT NOT NULL,
  path TEXT NOT NULL,
  size BIGINT NOT NULL,
  received BIGINT NOT NULL,
  PRIMARY KEY (serial, path)
);
)";

}  // namespace jov_server::schema::migrations
