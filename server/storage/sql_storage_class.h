// The class behind OpenSqlStorage, shared by the files that hold its
// queries (one per group of tables).
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/auth/service_secrets.h"
#include "server/storage/sql_connection.h"
#include "server/storage/storage.h"

namespace jov_server {

// Check-ins older than this are dropped with the expired sessions.
inline constexpr std::int64_t kCheckInKeepSeconds = 30 * 24 * 3600;

// Each thread reads the error of its own last call, so the server's
// threads never report one another's failures.
class ThreadErrors {
 public:
  void Set(std::string text) {
    std::lock_guard lock(mutex_);
    texts_[std::this_thread::get_id()] = std::move(text);
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    texts_.erase(std::this_thread::get_id());
  }
  std::string Get() const {
    std::lock_guard lock(mutex_);
    const auto found = texts_.find(std::this_thread::get_id());
    return found == texts_.end() ? std::string() : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::thread::id, std::string> texts_;
};

// Appends `entry` to the audit log, numbered and chained after the last,
// within the transaction `conn` is in.
// `key`: the audit key that authenticates the entry; none: nothing is
// appended and the call fails.
bool AppendAudit(sql::Connection& conn, const AuditEntry& entry, const SecretKey* key);

// The rollouts that are not over (running, paused, halted), by id; shared
// by the query files.
bool ReadActiveRollouts(sql::Connection& conn, std::vector<RolloutRecord>& rollouts);

// The releases a device can be sent now: the groups', those of the
// rollouts not over (new and previous), the pinned ones. A macro, so that
// the statements that use it stay one literal each.
#define JOV_RELEASES_IN_USE                                                                                 \
  "SELECT release_id FROM device_groups WHERE release_id IS NOT NULL "                                    \
  "UNION SELECT release_id FROM rollouts WHERE state IN ('running', 'paused', 'halted') "                  \
  "UNION SELECT previous_release_id FROM rollouts "                                                      \
  "WHERE state IN ('running', 'paused', 'halted') AND previous_release_id IS NOT NULL "                   \
  "UNION SELECT release_id FROM device_pins"

// Within a write that may take a release out of use: every release in use
// was in use until `now` (retention retires releases by that time).
bool StampReleasesInUse(sql::Connection& conn, std::int64_t now);
// Within a write that gives a release to a group, a pin or a rollout,
// under kRolloutLock: fails for a retired release, whose files are gone.
bool RefuseRetiredRelease(sql::Connection& conn, std::int64_t releaseId);

// Storage on a database of either back end; its methods are defined by
// table: account_queries.cpp, session_queries.cpp,
// login_failure_queries.cpp, fleet_queries.cpp, release_queries.cpp,
// rollout_queries.cpp, operator_queries.cpp (operators, audit_log,
// audit_cut, api_tokens), console_queries.cpp (the console's paged
// lookups), signed_release_queries.cpp (root, release and freshness
// documents), retention_queries.cpp (the retention policy, its runs and
// the removals they make); the rest in sql_storage.cpp.
// Held while a rollout is numbered and its group checked, while a group
// is removed, and while releases are retired or given to a group or a pin
// ("JOVROLLO").
inline constexpr std::int32_t kRolloutLock = 0x4A4F524F;

class SqlStorage final : public Storage {
 public:
  explicit SqlStorage(std::unique_ptr<sql::Database> database) : database_(std::move(database)) {}

  bool Migrate(const std::string& what, std::string& error, StorageOpening opening);

  std::string_view Kind() const override { return database_->Kind(); }
  std::string LastError() const override { return errors_.Get(); }

  bool SetAccounts(const std::vector<std::pair<std::string, std::string>>& serialHashes) override;
  std::optional<std::string> AccountHash(std::string_view serial) override;
  bool RemoveAccount(std::string_view serial) override;
  std::optional<std::uint64_t> AccountCount() override;
  bool SetSetting(std::string_view name, std::string_view value) override;
  std::optional<std::string> Setting(std::string_view name) override;
  bool SaveList(std::string_view key, std::string_view encoded) override;
  std::optional<std::string> LoadList(std::string_view key) override;
  bool CreateSession(std::string_view id, const StoredSession& session, std::size_t maxPerSerial) override;
  std::optional<StoredSession> TouchSession(std::string_view id, std::int64_t now, std::int64_t idleSeconds,
                                            std::int64_t lifetimeSeconds, bool* failed) override;
  bool SetSessionLogFolder(std::string_view id, const std::optional<std::string>& folder) override;
  bool EndSession(std::string_view id) override;
  std::optional<std::uint64_t> DropExpiredSessions(std::int64_t now, std::int64_t idleSeconds,
                                                   std::int64_t lifetimeSeconds) override;
  std::optional<std::uint64_t> SessionCount() override;
  std::optional<std::int64_t> LockedUntilMs(ThrottleKind kind, std::string_view key) override;
  std::optional<std::int64_t> CountFailure(ThrottleKind kind, std::string_view key, std::int64_t nowMs,
                                           const ThrottlePolicyMs& policy) override;
  bool ClearFailures(ThrottleKind kind, std::string_view key) override;
  bool ForgetFailures(std::int64_t beforeMs) override;
  bool RememberLogin(std::string_view serial, std::string_view addressKey, std::int64_t nowMs) override;
  std::optional<bool> LoggedInFrom(std::string_view serial, std::string_view addressKey, std::int64_t sinceMs) override;
  bool ForgetLogins(std::int64_t beforeMs) override;
  bool RecordCheck(std::string_view serial, std::int64_t now, std::string_view clientVersion, std::uint64_t listEntries,
                   std::uint64_t listBytes) override;
  bool RecordFileSent(std::string_view serial, std::uint64_t bytes) override;
  bool RecordUpdateEnd(std::string_view serial, std::int64_t now) override;
  bool RecordLog(const LogRecord& log) override;
  std::optional<std::vector<DeviceRecord>> Devices() override;
  std::optional<std::vector<LogRecord>> Logs(std::string_view serial) override;
  std::optional<std::vector<CheckInBucket>> CheckIns(std::int64_t since, std::int64_t bucketSeconds) override;
  std::optional<std::int64_t> CreateRelease(const ReleaseRecord& release, const std::vector<ReleaseFile>& files,
                                            bool* nameTaken, const ReleaseDocumentMaker& document) override;
  std::optional<std::vector<std::string>> RootDocuments() override;
  std::optional<bool> AddRootDocument(std::int64_t version, std::string_view document, std::int64_t now) override;
  std::optional<std::optional<StoredReleaseDocument>> ReleaseDocument(std::int64_t releaseId) override;
  std::optional<bool> SetReleaseDocument(std::int64_t releaseId, std::string_view body, std::int64_t expires) override;
  std::optional<std::size_t> AddReleaseSignatures(std::int64_t releaseId,
                                                  const std::vector<StoredSignature>& signatures) override;
  std::optional<std::vector<ReleaseDocumentHead>> ReleaseDocumentHeads() override;
  std::optional<std::vector<std::int64_t>> ReleasesInUse() override;
  std::optional<std::optional<StoredFreshness>> NewestFreshness() override;
  std::optional<bool> AddFreshness(const StoredFreshness& freshness, std::size_t keep) override;
  std::optional<std::vector<ReleaseRecord>> Releases() override;
  std::optional<std::optional<ReleaseRecord>> ReleaseNumbered(std::int64_t number) override;
  std::optional<std::optional<ReleaseRecord>> ReleaseNamed(std::string_view name) override;
  std::optional<std::vector<std::string>> ListedContents() override;
  std::optional<std::vector<ReleaseFile>> ReleaseFiles(std::int64_t releaseId) override;
  bool SetDeviceTags(std::string_view serial, const std::vector<std::pair<std::string, std::string>>& set,
                     const std::vector<std::string>& remove) override;
  bool SetGroup(const DeviceGroup& group) override;
  std::optional<GroupRemoval> RemoveGroup(std::string_view name) override;
  std::optional<std::vector<DeviceGroup>> Groups() override;
  bool PinDevice(std::string_view serial, std::optional<std::int64_t> releaseId) override;
  std::optional<DevicePlacement> PlacementOf(std::string_view serial) override;
  std::optional<std::vector<FleetDevice>> FleetDevices() override;
  std::optional<std::int64_t> CreateRollout(const RolloutRecord& rollout,
                                            const std::vector<std::pair<std::string, std::int64_t>>& waves,
                                            bool* groupBusy) override;
  std::optional<std::vector<RolloutRecord>> Rollouts() override;
  std::optional<bool> UpdateRollout(const RolloutRecord& next, std::string_view expectedState,
                                    std::int64_t expectedWave) override;
  std::optional<std::vector<WaveCounts>> RolloutCounts(const RolloutRecord& rollout, std::int64_t now) override;
  bool RecordReleaseSent(std::string_view serial, std::int64_t releaseId, std::int64_t now) override;
  bool RecordReleaseFileSent(std::string_view serial, std::int64_t releaseId) override;
  bool RecordReleaseEnd(std::string_view serial, std::int64_t releaseId, std::int64_t now, UpdateOutcome outcome,
                        std::string_view reason) override;
  bool SetOperator(const OperatorRecord& op) override;
  std::optional<bool> RemoveOperator(std::string_view name) override;
  std::optional<std::vector<OperatorRecord>> Operators() override;
  std::optional<std::optional<OperatorRecord>> FindOperator(std::string_view name) override;
  bool Audited(const AuditEntry& entry, const std::function<bool()>& change) override;
  std::optional<std::vector<AuditEntry>> AuditLog() override;
  std::optional<std::vector<AuditEntry>> AuditAfter(std::int64_t afterId, std::size_t limit) override;
  std::optional<AuditHead> CurrentAuditHead() override;
  void UseAuditKeys(std::shared_ptr<const ServiceSecrets> secrets) override;
  bool AnchorAuditKey(std::string& error) override;
  std::optional<bool> CreateToken(const ApiToken& token) override;
  std::optional<bool> RevokeToken(std::string_view name, std::int64_t now) override;
  std::optional<std::vector<ApiToken>> Tokens() override;
  std::optional<std::optional<ApiToken>> TokenByHash(std::string_view hash) override;
  std::optional<FleetFigures> Figures() override;
  std::optional<RetentionPolicy> ReadRetentionPolicy() override;
  bool SetRetentionPolicy(const RetentionPolicy& policy) override;
  std::optional<bool> ClaimRetentionRun(std::string_view holder, std::int64_t day, std::int64_t now,
                                        std::int64_t leaseSeconds, bool anyDay) override;
  std::optional<bool> RenewRetentionRun(std::string_view holder, std::int64_t now, std::int64_t leaseSeconds) override;
  bool FinishRetentionRun(std::string_view holder, std::int64_t now, const RetentionCounts& removed) override;
  std::optional<RetentionRunState> RetentionRun() override;
  std::optional<std::vector<LogRecord>> RemoveLogsBefore(std::int64_t before, std::size_t limit) override;
  std::optional<OutcomeBatch> RemoveOutcomesBefore(std::int64_t before, const OutcomeKey& after,
                                                   std::size_t limit) override;
  std::optional<std::uint64_t> RemoveMembershipsBefore(std::int64_t before, std::size_t limit) override;
  std::optional<std::vector<std::int64_t>> RetireReleasesUnusedSince(std::int64_t before, std::int64_t now) override;
  std::optional<std::uint64_t> RemoveRetiredReleaseFiles(std::size_t limit) override;
  std::optional<std::optional<AuditCut>> CurrentAuditCut() override;
  std::optional<std::int64_t> LastAuditEntryBefore(std::int64_t before) override;
  std::optional<bool> CutAuditLog(std::int64_t expectedCut, std::int64_t through, std::int64_t now) override;
  std::optional<std::vector<LogRecord>> LogIndexAfter(std::string_view serial, std::string_view path,
                                                      std::size_t limit) override;
  std::optional<std::vector<std::string>> SerialsWithLogs(const std::vector<std::string>& serials) override;
  std::optional<std::vector<ListedContent>> ListedContentsAfter(std::string_view after, std::size_t limit) override;
  std::optional<DevicePage> FindDevices(std::string_view serialPart, std::uint64_t offset,
                                        std::uint64_t limit) override;
  std::optional<std::optional<DeviceRecord>> FindDevice(std::string_view serial) override;
  std::optional<std::vector<DeviceUpdate>> DeviceUpdates(std::string_view serial) override;
  std::optional<std::vector<OutcomeBucket>> OutcomesOverTime(std::int64_t since, std::int64_t bucketSeconds) override;
  std::optional<std::vector<AuditEntry>> AuditPage(std::int64_t beforeId, std::size_t limit) override;
  std::uint64_t FailedCalls() const override { return failedCalls_.load(std::memory_order_relaxed); }

 private:
  // Runs one call, keeping its error for LastError. A write (every
  // transaction, and `writes`) made inside Audited carries its entry.
  bool Call(sql::CallMode mode, const std::function<bool(sql::Connection&)>& work, bool writes = false);
  // Within a write: it changed nothing, so the change's entry is left out.
  void NothingToAudit();
  bool Fail(const std::string& text);
  bool Statement(const char* sql, std::initializer_list<sql::Value> params);
  // The release a query of `key` finds, if any.
  std::optional<std::optional<ReleaseRecord>> OneRelease(const char* sql, const sql::Value& key);
  // What the statement's one row holds in its first column.
  std::optional<std::int64_t> Integer(const char* sql);
  std::optional<std::string> TextOrEmpty(const char* sql, std::initializer_list<sql::Value> params);

  std::shared_ptr<const ServiceSecrets> AuditKeys() const;

  std::unique_ptr<sql::Database> database_;
  mutable std::mutex auditKeysMutex_;
  std::shared_ptr<const ServiceSecrets> auditKeys_;
  ThreadErrors errors_;
  std::atomic<std::uint64_t> failedCalls_{0};
};

}  // namespace jov_server
