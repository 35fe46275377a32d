// The database's layout, versioned: the table schema_version holds the
// number of the last migration applied; opening a database runs the
// migrations it lacks, in one transaction. A database written by a newer
// server is refused rather than guessed at. Each migration is a file of
// its own in migrations/, NNN_what_it_does.h, listed in schema.cpp.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace jov_server::schema {

struct Migration {
  int version;
  // Each dialect's statements; constant text, never anything from outside.
  const char* sqlite;
  const char* postgres;

  // The statements for a back end of this Kind() ("sqlite", "postgresql").
  const char* ScriptFor(std::string_view kind) const { return kind == "postgresql" ? postgres : sqlite; }
};

std::span<const Migration> Migrations();
int LatestVersion();

// The same in both dialects; one row.
inline constexpr const char* kVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_version (id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL)";

// Why a database at schema version `found` cannot be opened (`what` names it).
std::string NewerVersionError(const std::string& what, long long found);

}  // namespace jov_server::schema
