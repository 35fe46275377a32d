// Migration 2: the places a device has logged in from. A serial number is
// printed on its device; failed logins under it from strangers' addresses
// must not lock the device out where it logs in every day.
#pragma once

namespace jov_server::schema::migrations {

// address_key: the client address as the throttle counts it (an IPv6
// address by its /64). last_login_ms: the last good login from there.
inline constexpr const char* kSqlite2 = R"(
CREATE TABLE known_logins (
  serial TEXT NOT NULL,
  address_key TEXT NOT NULL,
  last_login_ms INTEGER NOT NULL,
  PRIMARY KEY (serial, address_key)
);
CREATE INDEX known_logins_last ON known_logins (last_login_ms);
)";

inline constexpr const char* kPostgres2 = R"(
CREATE TABLE known_logins (
  serial TEXT NOT NULL,
  address_key TEXT NOT NULL,
  last_login_ms BIGINT NOT NULL,
  PRIMARY KEY (serial, address_key)
);
CREATE INDEX known_logins_last ON known_logins (last_login_ms);
)";

}  // namespace jov_server::schema::migrations
