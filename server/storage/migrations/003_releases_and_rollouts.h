// Migration 3: releases, device groups and staged rollouts. A release is
// an immutable, numbered snapshot of a folder: its list is kept here, its
// files in the content store under the SHA-256 named by `content`.
// Devices carry tags set by the maker; a group is a rule over tags,
// groups are tried in order, and each follows one release. A device may
// be pinned to one. A rollout takes a group to a new release in waves;
// update_outcomes records, per device and release, what was sent and
// how it ended.
#pragma once

namespace jov_server::schema::migrations {

// release_files.position: the entry's place in the list.
// device_groups.rule: "name=value|value name=value ..." (see group_rule.h);
// release_id NULL until the group follows a release.
// rollouts.waves: the waves' sizes ("1,5%,25%,100%"); wave: the last one
// opened, from 0; state: running, paused, halted, aborted or done; why:
// what halted it. rollout_devices: each device's wave, fixed at the start.
// update_outcomes.outcome: sent, succeeded, failed, or ended (an end
// request without a report); ended_at and confirmed_at 0 until then.
inline constexpr const char* kSqlite3 = R"(
CREATE TABLE releases (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  notes TEXT NOT NULL,
  created INTEGER NOT NULL,
  file_count INTEGER NOT NULL,
  total_bytes INTEGER NOT NULL
);
CREATE TABLE release_files (
  release_id INTEGER NOT NULL REFERENCES releases (id),
  position INTEGER NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  md5 BLOB NOT NULL,
  use_manifest INTEGER NOT NULL,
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
  position INTEGER NOT NULL,
  rule TEXT NOT NULL,
  release_id INTEGER REFERENCES releases (id)
);
CREATE TABLE device_pins (
  serial TEXT PRIMARY KEY,
  release_id INTEGER NOT NULL REFERENCES releases (id)
);
CREATE TABLE rollouts (
  id INTEGER PRIMARY KEY,
  group_name TEXT NOT NULL,
  release_id INTEGER NOT NULL REFERENCES releases (id),
  previous_release_id INTEGER REFERENCES releases (id),
  waves TEXT NOT NULL,
  wave INTEGER NOT NULL,
  wave_started INTEGER NOT NULL,
  wave_seconds INTEGER NOT NULL,
  success_percent INTEGER NOT NULL,
  max_failures INTEGER NOT NULL,
  max_failure_percent INTEGER NOT NULL,
  min_sample INTEGER NOT NULL,
  report_seconds INTEGER NOT NULL,
  state TEXT NOT NULL,
  why TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE INDEX rollouts_group ON rollouts (group_name, state);
CREATE TABLE rollout_devices (
  rollout_id INTEGER NOT NULL REFERENCES rollouts (id),
  serial TEXT NOT NULL,
  wave INTEGER NOT NULL,
  PRIMARY KEY (rollout_id, serial)
);
CREATE INDEX rollout_devices_serial ON rollout_devices (serial);
CREATE TABLE update_outcomes (
  serial TEXT NOT NULL,
  release_id INTEGER NOT NULL,
  sent_at INTEGER NOT NULL,
  files_sent INTEGER NOT NULL,
  ended_at INTEGER NOT NULL,
  outcome TEXT NOT NULL,
  reason TEXT NOT NULL,
  confirmed_at INTEGER NOT NULL,
  PRIMARY KEY (serial, release_id)
);
CREATE INDEX update_outcomes_release ON update_outcomes (release_id);
)";

inline constexpr const char* kPostgres3 = R"(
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
)";

}  // namespace jov_server::schema::migrations
