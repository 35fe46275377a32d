// Migration 3: releases and device groups. A release is an immutable,
// numbered snapshot of a folder: its list is kept here, its files in the
// content store under the SHA-256 named by `content`. Devices carry tags
// set by the maker; a group is a rule over tags, groups are tried in
// order, and each follows one release. A device may be pinned to one.
#pragma once

namespace jov_server::schema::migrations {

// release_files.position: the entry's place in the list.
// device_groups.rule: "name=value|value name=value ..." (see group_rule.h);
// release_id NULL until the group follows a release.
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
)";

}  // namespace jov_server::schema::migrations
