-- A database as schema version 2 made it, with a row in every table.
-- Written once, when version 2 was the latest: never edited afterwards.
-- The storage tests open it with the current server, which upgrades it.
CREATE TABLE schema_version (id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL);
INSERT INTO schema_version (id, version) VALUES (1, 2);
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
CREATE TABLE known_logins (
  serial TEXT NOT NULL,
  address_key TEXT NOT NULL,
  last_login_ms INTEGER NOT NULL,
  PRIMARY KEY (serial, address_key)
);
CREATE INDEX known_logins_last ON known_logins (last_login_ms);
INSERT INTO settings (name, value) VALUES ('admin_password_hash', '$argon2id$v1-admin');
INSERT INTO accounts (serial, hash, updated) VALUES ('JOV-V1', '$argon2id$v1-account', 1700000000);
INSERT INTO lists (key, encoded, created) VALUES ('list-v1', X'6c6973742d7631', 1700000000);
INSERT INTO sessions (id, serial, account_stamp, list_key, log_folder, log_refused, created, last_use)
  VALUES ('session-v1', 'JOV-V1', '$argon2id$v1-account', 'list-v1', 'day1', 0, 1700000000, 1700000100);
INSERT INTO login_failures (kind, key, failures, locked_until_ms, last_failure_ms)
  VALUES (0, 'JOV-V1', 3, 1700000200000, 1700000100000);
INSERT INTO devices (serial, first_check, last_check, client_version, list_entries, list_bytes, files_sent,
  bytes_sent, update_ended, update_ended_at, logs_received, log_bytes, last_log)
  VALUES ('JOV-V1', 1690000000, 1700000000, '303', 12, 6000, 2, 250, 1, 1700000050, 1, 11, 1700000060);
INSERT INTO check_ins (serial, at, client_version) VALUES ('JOV-V1', 1700000000, '303');
INSERT INTO logs (serial, path, size, received) VALUES ('JOV-V1', 'day1/same.log', 11, 1700000060);
INSERT INTO known_logins (serial, address_key, last_login_ms) VALUES ('JOV-V1', '192.0.2.7', 1700000000000);
