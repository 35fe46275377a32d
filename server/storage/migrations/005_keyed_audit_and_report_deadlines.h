// Migration 5: the audit log's entries are authenticated with a key from
// the service's secrets file, named by audit_log.key_id (0: an entry made
// before, chained by SHA-256 alone and anchored by the first keyed entry
// after it). The console's signing key leaves the database for that file
// too, so every console session of before ends. update_outcomes.
// waiting_since: when the first sending of the release that no end request
// answered went out (0 once one did); the report deadline counts from it,
// so a device that checks in again and again without ever ending an update
// still fails the rollout's gate.
#pragma once

namespace jov_server::schema::migrations {

inline constexpr const char* kSqlite5 = R"(
ALTER TABLE audit_log ADD COLUMN key_id INTEGER NOT NULL DEFAULT 0;
ALTER TABLE update_outcomes ADD COLUMN waiting_since INTEGER NOT NULL DEFAULT 0;
UPDATE update_outcomes SET waiting_since = sent_at WHERE ended_at = 0;
DELETE FROM settings WHERE name = 'console_key';
)";

inline constexpr const char* kPostgres5 = R"(
ALTER TABLE audit_log ADD COLUMN key_id BIGINT NOT NULL DEFAULT 0;
ALTER TABLE update_outcomes ADD COLUMN waiting_since BIGINT NOT NULL DEFAULT 0;
UPDATE update_outcomes SET waiting_since = sent_at WHERE ended_at = 0;
DELETE FROM settings WHERE name = 'console_key';
)";

}  // namespace jov_server::schema::migrations
