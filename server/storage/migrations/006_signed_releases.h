// Migration 6: signed releases. The maker's root documents (offline keys
// that name the keys of every role), each release's document (its files'
// paths, sizes and digests, signed offline by the release keys) with the
// signatures it has so far, and the freshness documents the instances sign
// with the service's online key, saying which releases are current.
#pragma once

namespace jov_server::schema::migrations {

// root_documents.document: the document as it travels (body, signatures,
// "end"); only ever added, one version after the other.
// release_documents.body: the signed bytes, made once per release and
// never changed; expires: its expiry (Unix seconds).
// release_signatures: one per key (its id), 128 hex digits each, every one
// checked against a release key of the newest root when it came in.
// freshness_documents.version: the primary key, so two instances that make
// the same version at once make it once; made: when (Unix seconds). Only
// the newest matters; a few before it are kept.
inline constexpr const char* kSqlite6 = R"(
CREATE TABLE root_documents (
  version INTEGER PRIMARY KEY,
  document BLOB NOT NULL,
  added INTEGER NOT NULL
);
CREATE TABLE release_documents (
  release_id INTEGER PRIMARY KEY REFERENCES releases (id),
  body BLOB NOT NULL,
  expires INTEGER NOT NULL
);
CREATE TABLE release_signatures (
  release_id INTEGER NOT NULL REFERENCES releases (id),
  key_id TEXT NOT NULL,
  signature TEXT NOT NULL,
  PRIMARY KEY (release_id, key_id)
);
CREATE TABLE freshness_documents (
  version INTEGER PRIMARY KEY,
  document BLOB NOT NULL,
  expires INTEGER NOT NULL,
  made INTEGER NOT NULL
);
)";

inline constexpr const char* kPostgres6 = R"(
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
)";

}  // namespace jov_server::schema::migrations
