// Migration 7: history that ends. The maker's retention policy (how many
// days of logs, outcomes, unused releases and audit entries are kept; 0:
// kept for ever), the lease that lets one instance make a day's run, and
// the totals of what the runs removed. The audit log's cut: the last entry
// archived and removed, authenticated, from which the chain is verified.
// Rollouts carry when they ended and releases when they were last in use
// and whether they are retired (their files gone, their number and name
// kept for what still names them).
#pragma once

namespace jov_server::schema::migrations {

// retention_policy: one row; *_days 0 keeps that kind for ever;
// audit_archive: the folder the cut entries are written to first.
// retention_runs: one row; day: the UTC day (Unix days) of the last run
// begun, by holder, which holds it until lease_until; finished 0 while it
// runs; the rest: what every run removed, in all.
// audit_cut: no row until the first cut; entry, digest, entry_key_id: the
// last entry removed (its number, digest and audit key id); key_id, mac:
// the audit key and HMAC that authenticate the row.
// rollouts.ended: when it became done or aborted (0 before); a rollout
// over before this migration counts as ended at it. releases.last_used:
// when it was last a group's, a pin's or a rollout's not over (its making
// before that); retired: when it was retired (0 while it is kept).
inline constexpr const char* kSqlite7 = R"(
CREATE TABLE retention_policy (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  logs_days INTEGER NOT NULL,
  outcomes_days INTEGER NOT NULL,
  releases_days INTEGER NOT NULL,
  audit_days INTEGER NOT NULL,
  audit_archive TEXT NOT NULL
);
INSERT INTO retention_policy (id, logs_days, outcomes_days, releases_days, audit_days, audit_archive)
  VALUES (1, 0, 0, 0, 0, '');
CREATE TABLE retention_runs (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  day INTEGER NOT NULL,
  holder TEXT NOT NULL,
  lease_until INTEGER NOT NULL,
  finished INTEGER NOT NULL,
  logs INTEGER NOT NULL,
  outcomes INTEGER NOT NULL,
  memberships INTEGER NOT NULL,
  releases INTEGER NOT NULL,
  store_files INTEGER NOT NULL,
  audit_entries INTEGER NOT NULL
);
INSERT INTO retention_runs (id, day, holder, lease_until, finished, logs, outcomes, memberships, releases,
  store_files, audit_entries) VALUES (1, 0, '', 0, 0, 0, 0, 0, 0, 0, 0);
CREATE TABLE audit_cut (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  entry INTEGER NOT NULL,
  digest TEXT NOT NULL,
  entry_key_id INTEGER NOT NULL,
  key_id INTEGER NOT NULL,
  mac TEXT NOT NULL,
  at INTEGER NOT NULL
);
ALTER TABLE rollouts ADD COLUMN ended INTEGER NOT NULL DEFAULT 0;
UPDATE rollouts SET ended = CAST(strftime('%s', 'now') AS INTEGER) WHERE state IN ('done', 'aborted');
ALTER TABLE releases ADD COLUMN last_used INTEGER NOT NULL DEFAULT 0;
ALTER TABLE releases ADD COLUMN retired INTEGER NOT NULL DEFAULT 0;
UPDATE releases SET last_used = CAST(strftime('%s', 'now') AS INTEGER);
CREATE INDEX logs_received ON logs (received);
CREATE INDEX release_files_content ON release_files (content);
)";

inline constexpr const char* kPostgres7 = R"(
CREATE TABLE retention_policy (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  logs_days BIGINT NOT NULL,
  outcomes_days BIGINT NOT NULL,
  releases_days BIGINT NOT NULL,
  audit_days BIGINT NOT NULL,
  audit_archive TEXT NOT NULL
);
INSERT INTO retention_policy (id, logs_days, outcomes_days, releases_days, audit_days, audit_archive)
  VALUES (1, 0, 0, 0, 0, '');
CREATE TABLE retention_runs (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  day BIGINT NOT NULL,
  holder TEXT NOT NULL,
  lease_until BIGINT NOT NULL,
  finished BIGINT NOT NULL,
  logs BIGINT NOT NULL,
  outcomes BIGINT NOT NULL,
  memberships BIGINT NOT NULL,
  releases BIGINT NOT NULL,
  store_files BIGINT NOT NULL,
  audit_entries BIGINT NOT NULL
);
INSERT INTO retention_runs (id, day, holder, lease_until, finished, logs, outcomes, memberships, releases,
  store_files, audit_entries) VALUES (1, 0, '', 0, 0, 0, 0, 0, 0, 0, 0);
CREATE TABLE audit_cut (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  entry BIGINT NOT NULL,
  digest TEXT NOT NULL,
  entry_key_id BIGINT NOT NULL,
  key_id BIGINT NOT NULL,
  mac TEXT NOT NULL,
  at BIGINT NOT NULL
);
ALTER TABLE rollouts ADD COLUMN ended BIGINT NOT NULL DEFAULT 0;
UPDATE rollouts SET ended = CAST(EXTRACT(EPOCH FROM now()) AS BIGINT) WHERE state IN ('done', 'aborted');
ALTER TABLE releases ADD COLUMN last_used BIGINT NOT NULL DEFAULT 0;
ALTER TABLE releases ADD COLUMN retired BIGINT NOT NULL DEFAULT 0;
UPDATE releases SET last_used = CAST(EXTRACT(EPOCH FROM now()) AS BIGINT);
CREATE INDEX logs_received ON logs (received);
CREATE INDEX release_files_content ON release_files (content);
)";

}  // namespace jov_server::schema::migrations
