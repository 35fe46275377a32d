-- A database as schema version 6 made it, with a row in every table.
-- Written once, when version 6 was the latest: never edited afterwards.
-- Its audit log is chained by SHA-256 alone: upgraded from version 4, no
-- instance has appended an entry with the audit key yet. Release 1 has a
-- signed document; rollout 1 is done.
-- The storage tests open it with the current server, which upgrades it.
CREATE TABLE schema_version (id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL);
INSERT INTO schema_version (id, version) VALUES (1, 6);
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
CREATE TABLE known_logins (
  serial TEXT NOT NULL,
  address_key TEXT NOT NULL,
  last_login_ms BIGINT NOT NULL,
  PRIMARY KEY (serial, address_key)
);
CREATE INDEX known_logins_last ON known_logins (last_login_ms);
CREATE TABLE releases (
  id BIGINT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  notes TEXT NOT NULL,
  created BIGINT NOT NULL,
  file_count BIGINT NOT NULL,
  total_bytes BIGINT NOT NULL
);
CREATE TABLE release_files (
  release_id BIGINT NOT NULL REFERENCES releases (id),
  position BIGINT NOT NULL,
  path TEXT NOT NULL,
  size BIGINT NOT NULL,
  md5 BYTEA NOT NULL,
  use_manifest BOOLEAN NOT NULL,
  content TEXT NOT NULL,
  PRIMARY KEY (release_id, position)
);
CREATE TABLE device_tags (
  serial TEXT NOT NULL,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (serial, name)
);
CREATE TABLE device_groups (
  name TEXT PRIMARY KEY,
  position BIGINT NOT NULL,
  rule TEXT NOT NULL,
  release_id BIGINT REFERENCES releases (id)
);
CREATE TABLE device_pins (
  serial TEXT PRIMARY KEY,
  release_id BIGINT NOT NULL REFERENCES releases (id)
);
CREATE TABLE rollouts (
  id BIGINT PRIMARY KEY,
  group_name TEXT NOT NULL,
  release_id BIGINT NOT NULL REFERENCES releases (id),
  previous_release_id BIGINT REFERENCES releases (id),
  waves TEXT NOT NULL,
  wave BIGINT NOT NULL,
  wave_started BIGINT NOT NULL,
  wave_seconds BIGINT NOT NULL,
  success_percent BIGINT NOT NULL,
  max_failures BIGINT NOT NULL,
  max_failure_percent BIGINT NOT NULL,
  min_sample BIGINT NOT NULL,
  report_seconds BIGINT NOT NULL,
  state TEXT NOT NULL,
  why TEXT NOT NULL,
  created BIGINT NOT NULL
);
CREATE INDEX rollouts_group ON rollouts (group_name, state);
CREATE TABLE rollout_devices (
  rollout_id BIGINT NOT NULL REFERENCES rollouts (id),
  serial TEXT NOT NULL,
  wave BIGINT NOT NULL,
  PRIMARY KEY (rollout_id, serial)
);
CREATE INDEX rollout_devices_serial ON rollout_devices (serial);
CREATE TABLE update_outcomes (
  serial TEXT NOT NULL,
  release_id BIGINT NOT NULL,
  sent_at BIGINT NOT NULL,
  files_sent BIGINT NOT NULL,
  ended_at BIGINT NOT NULL,
  outcome TEXT NOT NULL,
  reason TEXT NOT NULL,
  confirmed_at BIGINT NOT NULL,
  PRIMARY KEY (serial, release_id)
);
CREATE INDEX update_outcomes_release ON update_outcomes (release_id);
-- The admin password is "v3-admin-password": the status page opens with it after the upgrade.
INSERT INTO settings (name, value) VALUES ('admin_password_hash', '$argon2id$v=19$m=65536,t=2,p=1$Aa9Skg9V9K9SI3YN0Fn+eg$TXZoQFuqrF8NHOwMcyWl1UVTjoT8lzWYE0H0PxW3W6c');
INSERT INTO accounts (serial, hash, updated) VALUES ('JOV-V1', '$argon2id$v1-account', 1700000000);
INSERT INTO lists (key, encoded, created) VALUES ('list-v1', '\x6c6973742d7631'::bytea, 1700000000);
INSERT INTO sessions (id, serial, account_stamp, list_key, log_folder, log_refused, created, last_use)
  VALUES ('session-v1', 'JOV-V1', '$argon2id$v1-account', 'list-v1', 'day1', FALSE, 1700000000, 1700000100);
INSERT INTO login_failures (kind, key, failures, locked_until_ms, last_failure_ms)
  VALUES (0, 'JOV-V1', 3, 1700000200000, 1700000100000);
INSERT INTO devices (serial, first_check, last_check, client_version, list_entries, list_bytes, files_sent,
  bytes_sent, update_ended, update_ended_at, logs_received, log_bytes, last_log)
  VALUES ('JOV-V1', 1690000000, 1700000000, '303', 12, 6000, 2, 250, TRUE, 1700000050, 1, 11, 1700000060);
INSERT INTO check_ins (serial, at, client_version) VALUES ('JOV-V1', 1700000000, '303');
INSERT INTO logs (serial, path, size, received) VALUES ('JOV-V1', 'day1/same.log', 11, 1700000060);
INSERT INTO known_logins (serial, address_key, last_login_ms) VALUES ('JOV-V1', '192.0.2.7', 1700000000000);
INSERT INTO releases (id, name, notes, created, file_count, total_bytes)
  VALUES (1, 'v3-release', 'notes', 1700000300, 1, 5);
INSERT INTO release_files (release_id, position, path, size, md5, use_manifest, content)
  VALUES (1, 0, 'a.bin', 5, '\x00112233445566778899aabbccddeeff'::bytea, TRUE, 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa');
INSERT INTO device_tags (serial, name, value) VALUES ('JOV-V1', 'model', 'JOV-R2');
INSERT INTO device_groups (name, position, rule, release_id) VALUES ('default', 0, '', 1);
INSERT INTO device_pins (serial, release_id) VALUES ('JOV-V1', 1);
INSERT INTO rollouts (id, group_name, release_id, previous_release_id, waves, wave, wave_started, wave_seconds,
  success_percent, max_failures, max_failure_percent, min_sample, report_seconds, state, why, created)
  VALUES (1, 'default', 1, NULL, '100%', 0, 1700000400, 3600, 95, 5, 10, 10, 21600, 'done', '', 1700000400);
INSERT INTO rollout_devices (rollout_id, serial, wave) VALUES (1, 'JOV-V1', 0);
INSERT INTO update_outcomes (serial, release_id, sent_at, files_sent, ended_at, outcome, reason, confirmed_at)
  VALUES ('JOV-V1', 1, 1700000500, 1, 1700000600, 'succeeded', '', 0);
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
INSERT INTO settings (name, value) VALUES ('console_key', 'abababababababababababababababababababababababababababababababab');
INSERT INTO audit_log (id, at, actor_kind, actor, action, target, before_value, after_value, prev_digest,
  digest) VALUES (1, 1700000700, 'command line', 'maker', 'operator add', 'otto', '', 'role=operator, password set', '',
  '18f4a47eae430eb489dc5326aa563be857b9c726a1da8d057baa075e30a75b57');
INSERT INTO audit_log (id, at, actor_kind, actor, action, target, before_value, after_value, prev_digest,
  digest) VALUES (2, 1700000710, 'operator', 'otto', 'pin', 'JOV-V1', '', 'release=1', '18f4a47eae430eb489dc5326aa563be857b9c726a1da8d057baa075e30a75b57',
  'a053149812d6df38b5a20901814d1145114f72d43e411e2ff269860cac77dde5');
INSERT INTO audit_log (id, at, actor_kind, actor, action, target, before_value, after_value, prev_digest,
  digest) VALUES (3, 1700000720, 'service', 'rollout keeper', 'rollout done', 'rollout 1', 'state=running', 'state=done', 'a053149812d6df38b5a20901814d1145114f72d43e411e2ff269860cac77dde5',
  '2d9904bced99494263274e802c415be6179aea5f5563b0b933d26c1c01f8a419');
INSERT INTO api_tokens (name, role, hash, created, revoked) VALUES ('prometheus', 'viewer', 'cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc', 1700000800, NULL);
INSERT INTO update_outcomes (serial, release_id, sent_at, files_sent, ended_at, outcome, reason, confirmed_at)
  VALUES ('JOV-V2', 1, 1700000900, 1, 0, 'sent', '', 0);
-- Migration 5, as it ran on the version 4 database above.
ALTER TABLE audit_log ADD COLUMN key_id BIGINT NOT NULL DEFAULT 0;
ALTER TABLE update_outcomes ADD COLUMN waiting_since BIGINT NOT NULL DEFAULT 0;
UPDATE update_outcomes SET waiting_since = sent_at WHERE ended_at = 0;
DELETE FROM settings WHERE name = 'console_key';
INSERT INTO update_outcomes (serial, release_id, sent_at, files_sent, ended_at, outcome, reason, confirmed_at,
  waiting_since) VALUES ('JOV-V3', 1, 1700001000, 0, 0, 'sent', '', 0, 1700001000);
-- Migration 6, as it ran on the version 5 database above.
CREATE TABLE root_documents (
  version BIGINT PRIMARY KEY,
  document BYTEA NOT NULL,
  added BIGINT NOT NULL
);
CREATE TABLE release_documents (
  release_id BIGINT PRIMARY KEY REFERENCES releases (id),
  body BYTEA NOT NULL,
  expires BIGINT NOT NULL
);
CREATE TABLE release_signatures (
  release_id BIGINT NOT NULL REFERENCES releases (id),
  key_id TEXT NOT NULL,
  signature TEXT NOT NULL,
  PRIMARY KEY (release_id, key_id)
);
CREATE TABLE freshness_documents (
  version BIGINT PRIMARY KEY,
  document BYTEA NOT NULL,
  expires BIGINT NOT NULL,
  made BIGINT NOT NULL
);
INSERT INTO root_documents (version, document, added) VALUES (1, '\x726f6f742031206f662076657273696f6e20360a'::bytea, 1700001100);
INSERT INTO release_documents (release_id, body, expires) VALUES (1, '\x72656c656173652031206f662076657273696f6e20360a'::bytea, 1800000000);
INSERT INTO release_signatures (release_id, key_id, signature) VALUES (1, 'v6-key', 'abababababababababababababababababababababababababababababababababababababababababababababababababababababababababababababababab');
INSERT INTO freshness_documents (version, document, expires, made) VALUES (1, '\x66726573686e6573732031206f662076657273696f6e20360a'::bytea, 1700700000, 1700001200);
