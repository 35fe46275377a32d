/*
 * Keeps the ordered list of schema migrations, each pairing a version number with its SQLite and
 * PostgreSQL script. SqlStorage::Migrate walks that list, skips what the database already has and
 * refuses a database whose version is above LatestVersion(), with the text built here.
 */
#include "server/storage/schema.h"

#include "server/storage/migrations/001_first_schema.h"
#include "server/storage/migrations/002_known_logins.h"
#include "server/storage/migrations/003_releases_and_rollouts.h"
#include "server/storage/migrations/004_operators_and_audit_log.h"
#include "server/storage/migrations/005_keyed_audit_and_report_deadlines.h"
#include "server/storage/migrations/006_signed_releases.h"
#include "server/storage/migrations/007_history_retention.h"

namespace jov_server::schema {

namespace {

// Keep the versions ascending: Migrate runs entries in array order and records each version as it
// goes, and LatestVersion() takes the last entry's number for the highest.
constexpr Migration kMigrations[] = {
    {1, migrations::kSqlite1, migrations::kPostgres1},
    {2, migrations::kSqlite2, migrations::kPostgres2},
    {3, migrations::kSqlite3, migrations::kPostgres3},
    {4, migrations::kSqlite4, migrations::kPostgres4},
    {5, migrations::kSqlite5, migrations::kPostgres5},
    {6, migrations::kSqlite6, migrations::kPostgres6},
    {7, migrations::kSqlite7, migrations::kPostgres7},
};

}  // namespace

std::span<const Migration> Migrations() { return kMigrations; }

int LatestVersion() { return kMigrations[std::size(kMigrations) - 1].version; }

std::string NewerVersionError(const std::string& what, long long found) {
  return what + " holds schema version " + std::to_string(found) +
         ", written by a newer jov-update-server; this one knows up to version " + std::to_string(LatestVersion()) +
         ": run the newer server against it (or another database)";
}

}  // namespace jov_server::schema
