// The server's shared state: accounts, sessions, the throttling of failed
// logins, the device records of the fleet and the index of received logs.
// Every instance of the service keeps nothing of this in memory alone, so
// any instance answers any request of any device. Two back ends: an SQLite
// file (one machine, nothing else to run) and PostgreSQL (several
// machines), chosen by OpenStorage from one text.
//
// Times are Unix seconds (or milliseconds where named), given by the
// caller so tests can move the clock. Every method is thread-safe, every
// write is one transaction; a failed call returns false or none and sets
// the text LastError reports (the database's own words, never a password).
// LastError is the calling thread's own: "" after a call that succeeded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace jov_server {
class ServiceSecrets;
}

namespace jov_server {

struct StoredSession {
  std::string serial;
  std::string accountStamp;  // the account's password hash at login
  std::string listKey;       // the list the session was sent (see SaveList)
  // The folder last announced, none after a refused announcement.
  std::optional<std::string> logFolder;
  std::int64_t created = 0;
  std::int64_t lastUse = 0;
};

// What a login throttle knows of one serial or one address.
// kSerial: one serial from every address; kAddress: one client address
// for every serial; kSerialAtAddress: one serial from one address (the key
// joins both).
enum class ThrottleKind { kSerial = 0, kAddress = 1, kSerialAtAddress = 2 };

struct ThrottlePolicyMs {
  int freeFailures = 5;
  std::int64_t firstLockMs = 1000;  // doubled with every further failure
  std::int64_t maxLockMs = 60000;
  std::int64_t forgetAfterMs = 3600 * 1000;  // failures older than this start over
};

struct DeviceRecord {
  std::string serial;
  std::int64_t firstCheck = 0;  // first update check with a good login
  std::int64_t lastCheck = 0;
  std::string clientVersion;    // as the tool reported it last
  // Of its last update: the list sent, the files and bytes handed out for
  // it, and whether its end request (f=-1) arrived.
  std::uint64_t listEntries = 0;
  std::uint64_t listBytes = 0;
  std::uint64_t filesSent = 0;
  std::uint64_t bytesSent = 0;
  bool updateEnded = false;
  std::int64_t updateEndedAt = 0;
  // Logs received in all.
  std::uint64_t logsReceived = 0;
  std::uint64_t logBytes = 0;
  std::int64_t lastLog = 0;
  // Of the last release it was sent (0: none): how that update went
  // ("sent", "succeeded", "failed", or "ended" without a report), why it
  // failed, and whether a later update confirmed the card holds it.
  std::int64_t release = 0;
  std::string outcome;
  std::string outcomeReason;
  bool confirmed = false;
  // Its wave (from 1) in a rollout that is not over; 0: in none.
  std::int64_t rolloutWave = 0;
};

struct LogRecord {
  std::string serial;
  std::string path;  // "folder/name" below the device's log folder
  std::uint64_t size = 0;
  std::int64_t received = 0;
};

// Update checks per time bucket, for the status page's plot.
struct CheckInBucket {
  std::int64_t start = 0;  // Unix seconds, a multiple of the bucket width
  std::uint64_t checks = 0;
};

// A release: an immutable, numbered snapshot of a folder.
struct ReleaseRecord {
  std::int64_t id = 0;  // 1, 2, ... in the order they were made
  std::string name;
  std::string notes;
  std::int64_t created = 0;
  std::uint64_t fileCount = 0;
  std::uint64_t totalBytes = 0;
  // When it was retired (0: kept): its list and files are gone, its
  // number and name stay for what still names it.
  std::int64_t retired = 0;
  // When it was last a group's, a pin's or a rollout's not over (or made).
  std::int64_t lastUsed = 0;
};

// One file of a release's list, in list order.
struct ReleaseFile {
  std::string path;  // "\"-separated, as the card gets it
  std::uint64_t size = 0;
  std::string md5;   // 16 bytes
  bool useManifest = false;
  std::string content;  // the SHA-256 (hex) naming it in the content store

  bool operator==(const ReleaseFile&) const = default;
};

// A named rule over device tags that a release follows; groups are tried
// by position, and the first whose rule a device meets is its group.
struct DeviceGroup {
  std::string name;
  std::int64_t position = 0;
  std::string rule;
  std::optional<std::int64_t> releaseId;  // none until it follows one
};

// A staged rollout: a group taken to a new release wave by wave.
struct RolloutRecord {
  std::int64_t id = 0;
  std::string group;
  std::int64_t releaseId = 0;
  std::optional<std::int64_t> previousReleaseId;  // the group's before
  std::string waves;                              // "1,5%,25%,100%"
  std::int64_t wave = 0;                          // the last wave opened
  std::int64_t waveStarted = 0;
  std::int64_t waveSeconds = 0;                   // least time per wave
  std::int64_t successPercent = 100;              // to open the next wave
  std::int64_t maxFailures = 0;                   // halts at this many failed devices
  std::int64_t maxFailurePercent = 100;           // or this share of those that ended,
  std::int64_t minSample = 1;                     //   once this many ended
  std::int64_t reportSeconds = 0;                 // an update unreported this long failed
  std::string state;                              // running, paused, halted, aborted, done
  std::string why;                                // why it halted
  std::int64_t created = 0;
  std::int64_t ended = 0;                         // when it became done or aborted (0 before)
};

// One wave's devices and how their updates to the rollout's release went.
struct WaveCounts {
  std::int64_t wave = 0;
  std::uint64_t devices = 0;
  std::uint64_t sent = 0;
  std::uint64_t succeeded = 0;  // reported so, or confirmed
  std::uint64_t failed = 0;     // reported so, or unreported past the deadline
  std::uint64_t confirmed = 0;
};

// A device's wave in a rollout.
struct DeviceWave {
  std::int64_t rolloutId = 0;
  std::int64_t wave = 0;
};

// What decides a device's release, read at its update check.
struct DevicePlacement {
  std::optional<std::int64_t> pinnedRelease;
  std::vector<std::pair<std::string, std::string>> tags;  // name, value
  std::vector<DeviceGroup> groups;                        // by position
  std::vector<RolloutRecord> rollouts;                    // running, paused or halted
  std::vector<DeviceWave> waves;                          // the device's in those
};

// What came of removing a group: removed, or why not (none of that name,
// or the rollout of it that is not over).
struct GroupRemoval {
  bool removed = false;
  std::optional<std::int64_t> busyRollout;
};

// A device as a rollout's start sees it.
struct FleetDevice {
  std::string serial;
  std::vector<std::pair<std::string, std::string>> tags;
  bool pinned = false;
};

// A named person who may open the status page: role "viewer" or
// "operator", and the Argon2id hash of the password (as accounts have).
struct OperatorRecord {
  std::string name;
  std::string role;
  std::string hash;
  std::int64_t created = 0;
};

// One entry of the audit log: who changed what, and the chain that shows
// the log was neither edited nor cut in the middle. `id` (1, 2, ...),
// `prevDigest` and `digest` are given by the storage when it appends.
struct AuditEntry {
  std::int64_t id = 0;
  std::int64_t at = 0;     // Unix seconds
  std::string actorKind;   // "command line", "operator", "token", "service"
  std::string actor;       // the system user, the operator, ...
  std::string action;      // "release create", "rollout pause", ...
  std::string target;      // what it acted on
  std::string before;      // short snapshots, may be empty; never a secret
  std::string after;
  std::string prevDigest;  // the digest of the entry before ("" for the first)
  std::string digest;
  std::int64_t keyId = 0;  // the audit key that made `digest`; 0: made before the log had one
};

// The audit log's last entry: what an operator's monitoring keeps, to see
// later that no entry was cut off the end.
struct AuditHead {
  std::int64_t count = 0;
  std::string digest;  // "" for an empty log

  bool operator==(const AuditHead&) const = default;
};

// The audit log's cut: the last entry removed from the log (archived
// first), from which the chain is verified, authenticated with an audit
// key so that no one without it can move the cut to hide entries removed.
struct AuditCut {
  AuditHead head;               // the last entry removed: its number and digest
  std::int64_t headKeyId = 0;   // that entry's audit key (0: made before the log had one)
  std::int64_t keyId = 0;       // the audit key of `mac`
  std::string mac;              // hex
  std::int64_t at = 0;          // when the cut was made

  bool operator==(const AuditCut&) const = default;
};

// The maker's retention policy, the same for every instance: how many days
// each kind of history is kept, 0 for ever. Logs by when they were
// received; outcomes and rollout memberships by when their rollouts ended;
// releases by when they were last in use; audit entries by when they were
// made, written to a file in `auditArchive` before they are removed.
struct RetentionPolicy {
  std::int64_t logsDays = 0;
  std::int64_t outcomesDays = 0;
  std::int64_t releasesDays = 0;
  std::int64_t auditDays = 0;
  std::string auditArchive;

  bool operator==(const RetentionPolicy&) const = default;
};

// What retention removed, by one run or by every run in all.
struct RetentionCounts {
  std::uint64_t logs = 0;
  std::uint64_t outcomes = 0;
  std::uint64_t memberships = 0;
  std::uint64_t releases = 0;  // retired
  std::uint64_t storeFiles = 0;
  std::uint64_t auditEntries = 0;

  bool operator==(const RetentionCounts&) const = default;
};

// The runs as the database holds them: the day (Unix days, UTC) of the
// last run begun, who holds it until when, when it finished (0 while it
// runs, or none ran), and the totals of every run.
struct RetentionRunState {
  std::int64_t day = 0;
  std::string holder;
  std::int64_t leaseUntil = 0;
  std::int64_t finished = 0;
  RetentionCounts totals;
};

// A place in the walk through the outcomes, by their key.
struct OutcomeKey {
  std::string serial;
  std::int64_t releaseId = 0;
};
struct OutcomeBatch {
  std::uint64_t removed = 0;
  std::optional<OutcomeKey> next;  // none once the walk reached the end
};

// A content some release lists: one release that lists it, and its size.
struct ListedContent {
  std::string key;
  std::int64_t releaseId = 0;
  std::uint64_t size = 0;
};

// A program's key to the service (GET /metrics): the token is 32 random
// bytes shown once when it is made; only its SHA-256 (hex) is kept. A
// fast hash is enough for so long a secret.
struct ApiToken {
  std::string name;
  std::string role;  // viewer or operator
  std::string hash;  // left empty by Tokens()
  std::int64_t created = 0;
  std::optional<std::int64_t> revoked;
};

// The fleet in figures for /metrics, from aggregate queries only.
struct FleetFigures {
  std::uint64_t devices = 0;
  std::uint64_t logFiles = 0;
  std::uint64_t logBytes = 0;
  // Devices by the release they were sent last and how that update went
  // ("sent", "succeeded", "failed", "ended"): release, outcome, devices.
  std::vector<std::tuple<std::int64_t, std::string, std::uint64_t>> lastRelease;
  std::vector<std::pair<std::string, std::uint64_t>> rolloutStates;  // state, rollouts
  std::uint64_t auditEntries = 0;  // the audit log's head: its last entry's number
  // What retention removed in all, and when its last run finished (0: never).
  RetentionCounts retained;
  std::int64_t retentionFinished = 0;
};

// One update of a device to a release, as the console lists them.
struct DeviceUpdate {
  std::int64_t releaseId = 0;
  std::int64_t sentAt = 0;
  std::uint64_t filesSent = 0;
  std::int64_t endedAt = 0;  // 0: no end request yet
  std::string outcome;       // sent, succeeded, failed, ended
  std::string reason;
  std::int64_t confirmedAt = 0;
};

// Updates that ended in a time bucket, by how they went.
struct OutcomeBucket {
  std::int64_t start = 0;
  std::string outcome;
  std::uint64_t updates = 0;
};

// One page of the devices whose serial holds a search text.
struct DevicePage {
  std::uint64_t total = 0;  // of every page
  std::vector<DeviceRecord> devices;
};

// A release's signed document as kept: the signed bytes, made once, and
// the signatures it has so far (one per key).
struct StoredSignature {
  std::string keyId;
  std::string hex;  // 128 hex digits

  bool operator==(const StoredSignature&) const = default;
};
struct StoredReleaseDocument {
  std::string body;
  std::int64_t expires = 0;
  std::vector<StoredSignature> signatures;  // by key id
};
// A release's document as a list of releases shows it: without its body.
struct ReleaseDocumentHead {
  std::int64_t releaseId = 0;
  std::int64_t expires = 0;
  std::vector<std::string> keyIds;  // of its signatures, in order

  bool operator==(const ReleaseDocumentHead&) const = default;
};

// A freshness document the instances made: the document as it travels.
struct StoredFreshness {
  std::int64_t version = 0;
  std::string document;
  std::int64_t expires = 0;
  std::int64_t made = 0;

  bool operator==(const StoredFreshness&) const = default;
};

// How an update ended, as its end request said.
enum class UpdateOutcome { kSucceeded, kFailed, kUnreported };

class Storage {
 public:
  virtual ~Storage() = default;

  // "sqlite" or "postgresql", for messages.
  virtual std::string_view Kind() const = 0;
  virtual std::string LastError() const = 0;

  // Accounts: serial -> password hash (libsodium's crypto_pwhash_str); one
  // account is set as a list of one.
  bool SetAccount(std::string_view serial, std::string_view hash) {
    return SetAccounts({{std::string(serial), std::string(hash)}});
  }
  // All of them or, on a failure, none (importing an accounts file).
  virtual bool SetAccounts(const std::vector<std::pair<std::string, std::string>>& serialHashes) = 0;
  virtual std::optional<std::string> AccountHash(std::string_view serial) = 0;  // "" when unknown
  virtual bool RemoveAccount(std::string_view serial) = 0;
  virtual std::optional<std::uint64_t> AccountCount() = 0;

  // Service settings every instance shares (the status page's admin
  // password hash): name -> value.
  virtual bool SetSetting(std::string_view name, std::string_view value) = 0;
  virtual std::optional<std::string> Setting(std::string_view name) = 0;  // "" when unset

  // Update lists, by a key naming their contents; saving a key that is
  // there already keeps what is there.
  virtual bool SaveList(std::string_view key, std::string_view encoded) = 0;
  virtual std::optional<std::string> LoadList(std::string_view key) = 0;  // none when unknown

  // Sessions. CreateSession ends the serial's oldest sessions beyond
  // maxPerSerial - 1 first, so the new one makes at most maxPerSerial.
  // Its list must have been saved (SaveList) before.
  virtual bool CreateSession(std::string_view id, const StoredSession& session, std::size_t maxPerSerial) = 0;
  // The session, its lastUse set to `now` when it is live; none when
  // unknown, idle for more than idleSeconds, or older than lifetimeSeconds
  // (such a session is deleted), and none with `*failed` set when the
  // database could not be asked.
  virtual std::optional<StoredSession> TouchSession(std::string_view id, std::int64_t now, std::int64_t idleSeconds,
                                                    std::int64_t lifetimeSeconds, bool* failed = nullptr) = 0;
  virtual bool SetSessionLogFolder(std::string_view id, const std::optional<std::string>& folder) = 0;
  virtual bool EndSession(std::string_view id) = 0;
  // Deletes the expired sessions and the lists no session uses any more
  // that are older than `now - idleSeconds`; the number of sessions left.
  virtual std::optional<std::uint64_t> DropExpiredSessions(std::int64_t now, std::int64_t idleSeconds,
                                                           std::int64_t lifetimeSeconds) = 0;
  virtual std::optional<std::uint64_t> SessionCount() = 0;

  // Throttling: when the key's lock ends (ms; 0 when it has none).
  virtual std::optional<std::int64_t> LockedUntilMs(ThrottleKind kind, std::string_view key) = 0;
  // Counts a failure at nowMs under the policy, atomically across
  // instances; the lock's end it gives the key.
  virtual std::optional<std::int64_t> CountFailure(ThrottleKind kind, std::string_view key, std::int64_t nowMs,
                                                   const ThrottlePolicyMs& policy) = 0;
  virtual bool ClearFailures(ThrottleKind kind, std::string_view key) = 0;
  // Forgets records whose last failure is before `beforeMs` and that are
  // not locked at that time.
  virtual bool ForgetFailures(std::int64_t beforeMs) = 0;

  // Where a serial logged in from: a good login from `addressKey` at nowMs;
  // whether it logged in from there since `sinceMs`; forgetting older ones.
  virtual bool RememberLogin(std::string_view serial, std::string_view addressKey, std::int64_t nowMs) = 0;
  virtual std::optional<bool> LoggedInFrom(std::string_view serial, std::string_view addressKey,
                                           std::int64_t sinceMs) = 0;
  virtual bool ForgetLogins(std::int64_t beforeMs) = 0;

  // The fleet.
  // A good update check that was sent a list (listEntries > 0) or the
  // client's address (listEntries == 0): starts the device's "last update".
  virtual bool RecordCheck(std::string_view serial, std::int64_t now, std::string_view clientVersion,
                           std::uint64_t listEntries, std::uint64_t listBytes) = 0;
  virtual bool RecordFileSent(std::string_view serial, std::uint64_t bytes) = 0;
  virtual bool RecordUpdateEnd(std::string_view serial, std::int64_t now) = 0;
  // A log stored under `path`, committed before the device is told so. A
  // log is never stored over another, so a path already in the index is
  // the same log sent again: it is neither indexed nor counted twice.
  virtual bool RecordLog(const LogRecord& log) = 0;
  virtual std::optional<std::vector<DeviceRecord>> Devices() = 0;
  virtual std::optional<std::vector<LogRecord>> Logs(std::string_view serial) = 0;
  virtual std::optional<std::vector<CheckInBucket>> CheckIns(std::int64_t since, std::int64_t bucketSeconds) = 0;

  // Releases. CreateRelease numbers the release (the one after the
  // highest so far) and stores its list, all at once; none when the name
  // is taken (`*nameTaken` set) or the database fails.
  // `document`, when given, makes the release's signed document from its
  // number; it is stored in the same transaction.
  using ReleaseDocumentMaker = std::function<StoredReleaseDocument(std::int64_t number)>;
  virtual std::optional<std::int64_t> CreateRelease(const ReleaseRecord& release, const std::vector<ReleaseFile>& files,
                                                    bool* nameTaken = nullptr,
                                                    const ReleaseDocumentMaker& document = {}) = 0;
  virtual std::optional<std::vector<ReleaseRecord>> Releases() = 0;
  // By number, or by name, never one for the other (see
  // releases/release_reference.h); an empty optional inside when there is
  // none.
  virtual std::optional<std::optional<ReleaseRecord>> ReleaseNumbered(std::int64_t number) = 0;
  virtual std::optional<std::optional<ReleaseRecord>> ReleaseNamed(std::string_view name) = 0;
  virtual std::optional<std::vector<ReleaseFile>> ReleaseFiles(std::int64_t releaseId) = 0;
  // Every content key some release lists, each once.
  virtual std::optional<std::vector<std::string>> ListedContents() = 0;

  // Signed releases. The root documents by version; AddRootDocument is
  // false when that version is there already.
  virtual std::optional<std::vector<std::string>> RootDocuments() = 0;
  virtual std::optional<bool> AddRootDocument(std::int64_t version, std::string_view document, std::int64_t now) = 0;
  // A release's document, made once: SetReleaseDocument keeps the one there
  // (false then). Its signatures are added one per key (a key that signed
  // already keeps its first); the count of those added.
  virtual std::optional<std::optional<StoredReleaseDocument>> ReleaseDocument(std::int64_t releaseId) = 0;
  virtual std::optional<bool> SetReleaseDocument(std::int64_t releaseId, std::string_view body,
                                                 std::int64_t expires) = 0;
  virtual std::optional<std::size_t> AddReleaseSignatures(std::int64_t releaseId,
                                                          const std::vector<StoredSignature>& signatures) = 0;
  // Every release document's head, by release number.
  virtual std::optional<std::vector<ReleaseDocumentHead>> ReleaseDocumentHeads() = 0;
  // Every release a device can be sent now: the groups' releases, the
  // releases and previous releases of rollouts not over, pinned releases;
  // each once, by number.
  virtual std::optional<std::vector<std::int64_t>> ReleasesInUse() = 0;
  // Freshness documents: AddFreshness is false when its version was made
  // already (by another instance); it deletes all but the newest `keep`.
  virtual std::optional<std::optional<StoredFreshness>> NewestFreshness() = 0;
  virtual std::optional<bool> AddFreshness(const StoredFreshness& freshness, std::size_t keep) = 0;

  // Device tags: sets `set` (name -> value) and removes `remove`, at once.
  virtual bool SetDeviceTags(std::string_view serial, const std::vector<std::pair<std::string, std::string>>& set,
                             const std::vector<std::string>& remove) = 0;
  // Groups: made or changed by name.
  virtual bool SetGroup(const DeviceGroup& group) = 0;
  // Removes a group, unless a rollout of it is not over (running, paused
  // or halted): nothing is removed then and `busyRollout` names it.
  virtual std::optional<GroupRemoval> RemoveGroup(std::string_view name) = 0;
  virtual std::optional<std::vector<DeviceGroup>> Groups() = 0;
  // A pin to a release, or none to unpin.
  virtual bool PinDevice(std::string_view serial, std::optional<std::int64_t> releaseId) = 0;
  virtual std::optional<DevicePlacement> PlacementOf(std::string_view serial) = 0;
  // Every account with its tags and whether it is pinned.
  virtual std::optional<std::vector<FleetDevice>> FleetDevices() = 0;

  // Rollouts. CreateRollout numbers the rollout and fixes each device's
  // wave; none when the group has a rollout that is not over (running,
  // paused or halted; `*groupBusy` set) or the database fails.
  virtual std::optional<std::int64_t> CreateRollout(const RolloutRecord& rollout,
                                                    const std::vector<std::pair<std::string, std::int64_t>>& waves,
                                                    bool* groupBusy = nullptr) = 0;
  virtual std::optional<std::vector<RolloutRecord>> Rollouts() = 0;
  // Writes `next` (its wave, wave start, state and why, and when it ended
  // once done or aborted) when the rollout is still in `expectedState` at
  // `expectedWave`, so that instances that judge it at once change it
  // once; a rollout that is done makes its group follow its release. True
  // when it was changed.
  virtual std::optional<bool> UpdateRollout(const RolloutRecord& next, std::string_view expectedState,
                                            std::int64_t expectedWave) = 0;
  // Per wave, by the outcomes of the rollout's release; `now` tells which
  // unreported updates are past the deadline.
  virtual std::optional<std::vector<WaveCounts>> RolloutCounts(const RolloutRecord& rollout, std::int64_t now) = 0;

  // Outcomes per device and release: a list sent, one of its files sent,
  // its end request (an update that sent no file confirms that the card
  // holds the release).
  virtual bool RecordReleaseSent(std::string_view serial, std::int64_t releaseId, std::int64_t now) = 0;
  virtual bool RecordReleaseFileSent(std::string_view serial, std::int64_t releaseId) = 0;
  virtual bool RecordReleaseEnd(std::string_view serial, std::int64_t releaseId, std::int64_t now,
                                UpdateOutcome outcome, std::string_view reason) = 0;

  // Operators, by name: SetOperator makes one or replaces its role and
  // hash (keeping when it was made); RemoveOperator tells whether there
  // was one.
  virtual bool SetOperator(const OperatorRecord& op) = 0;
  virtual std::optional<bool> RemoveOperator(std::string_view name) = 0;
  virtual std::optional<std::vector<OperatorRecord>> Operators() = 0;
  virtual std::optional<std::optional<OperatorRecord>> FindOperator(std::string_view name) = 0;

  // The audit log, append-only. Audited runs `change`, which makes its
  // writes through this storage on this thread, and appends `entry` in the
  // transaction of the change's first write; a change that wrote nothing
  // gets its entry after it. A write that finds nothing to change (a
  // rollout another instance moved first) leaves the entry out. `entry`
  // is read when it is written, so the change may complete it first.
  // Appends are one at a time across every instance, each chained to the
  // last.
  virtual bool Audited(const AuditEntry& entry, const std::function<bool()>& change) = 0;
  bool Audit(const AuditEntry& entry) {
    return Audited(entry, [] { return true; });
  }
  virtual std::optional<std::vector<AuditEntry>> AuditLog() = 0;  // by id
  // At most `limit` entries after `afterId`, by id: the log read a page at
  // a time, so that an export of any length holds one page.
  virtual std::optional<std::vector<AuditEntry>> AuditAfter(std::int64_t afterId, std::size_t limit) = 0;
  virtual std::optional<AuditHead> CurrentAuditHead() = 0;
  // The audit keys of the service's secrets file: entries appended from
  // now on are authenticated with the newest. Without them no entry is
  // written, and so no audited change is made.
  virtual void UseAuditKeys(std::shared_ptr<const ServiceSecrets> secrets) = 0;
  // Records which key each audit key id stands for (a fingerprint that
  // tells nothing of the key) and refuses keys other than those recorded,
  // so every instance writes with the same ones. When the newest entry was
  // made with another key than the newest (or before the log had one), an
  // "audit key" entry is appended: the entries before it are anchored
  // under the newest key.
  virtual bool AnchorAuditKey(std::string& error) = 0;

  // API tokens, by name. CreateToken makes one, or takes again the name of
  // a revoked one; false when a token not revoked holds the name.
  // RevokeToken: false when no token not revoked has the name. TokenByHash
  // finds tokens not revoked only.
  virtual std::optional<bool> CreateToken(const ApiToken& token) = 0;
  virtual std::optional<bool> RevokeToken(std::string_view name, std::int64_t now) = 0;
  virtual std::optional<std::vector<ApiToken>> Tokens() = 0;
  virtual std::optional<std::optional<ApiToken>> TokenByHash(std::string_view hash) = 0;

  virtual std::optional<FleetFigures> Figures() = 0;

  // History that ends (see history/retention_run.h). The policy:
  virtual std::optional<RetentionPolicy> ReadRetentionPolicy() = 0;
  virtual bool SetRetentionPolicy(const RetentionPolicy& policy) = 0;
  // The day's run, made by one holder. Claimed when the run before it
  // finished or let its lease lapse, and `day` (Unix days) has had no run
  // yet or its run was left unfinished; `anyDay`: a run asked for now,
  // whatever the day, unless one is under way. True when `holder` has it
  // until now + leaseSeconds. Renewed between batches: false when another
  // holder took it over. Finished once, its counts added to the totals.
  virtual std::optional<bool> ClaimRetentionRun(std::string_view holder, std::int64_t day, std::int64_t now,
                                                std::int64_t leaseSeconds, bool anyDay) = 0;
  virtual std::optional<bool> RenewRetentionRun(std::string_view holder, std::int64_t now,
                                                std::int64_t leaseSeconds) = 0;
  virtual bool FinishRetentionRun(std::string_view holder, std::int64_t now, const RetentionCounts& removed) = 0;
  virtual std::optional<RetentionRunState> RetentionRun() = 0;
  // The removals, each a batch of at most `limit` rows in one short
  // transaction. Logs received before `before`: the rows removed, whose
  // files the caller removes next.
  virtual std::optional<std::vector<LogRecord>> RemoveLogsBefore(std::int64_t before, std::size_t limit) = 0;
  // The outcomes of the page of `limit` outcomes after `after` (by key)
  // that are older than `before`, are not their device's latest, and whose
  // release no rollout not over, or ended since `before`, names.
  virtual std::optional<OutcomeBatch> RemoveOutcomesBefore(std::int64_t before, const OutcomeKey& after,
                                                           std::size_t limit) = 0;
  // The devices' waves of rollouts that ended before `before`.
  virtual std::optional<std::uint64_t> RemoveMembershipsBefore(std::int64_t before, std::size_t limit) = 0;
  // Retires, at `now`, the releases in use by nothing and last in use
  // before `before`; their numbers. A release is never given to a group, a
  // pin or a rollout once retired (refused there, under the same lock).
  virtual std::optional<std::vector<std::int64_t>> RetireReleasesUnusedSince(std::int64_t before,
                                                                             std::int64_t now) = 0;
  // Rows of the retired releases' lists (their documents once the lists
  // are gone): the rows removed.
  virtual std::optional<std::uint64_t> RemoveRetiredReleaseFiles(std::size_t limit) = 0;
  // The audit log's cut: none before the first. The last entry that may
  // be cut for `before`: the one before the first made from `before` on,
  // never the newest (0: none).
  virtual std::optional<std::optional<AuditCut>> CurrentAuditCut() = 0;
  virtual std::optional<std::int64_t> LastAuditEntryBefore(std::int64_t before) = 0;
  // Removes the entries after the cut `expectedCut` up to `through` and
  // records the new cut, authenticated with the newest audit key; false
  // (nothing done) when the cut is no longer `expectedCut`.
  virtual std::optional<bool> CutAuditLog(std::int64_t expectedCut, std::int64_t through, std::int64_t now) = 0;

  // What check-store compares, a page at a time: the log index by serial
  // and path after (serial, path); which of `serials` have a log indexed;
  // the contents the releases list, by key, after `after`.
  virtual std::optional<std::vector<LogRecord>> LogIndexAfter(std::string_view serial, std::string_view path,
                                                              std::size_t limit) = 0;
  virtual std::optional<std::vector<std::string>> SerialsWithLogs(const std::vector<std::string>& serials) = 0;
  virtual std::optional<std::vector<ListedContent>> ListedContentsAfter(std::string_view after,
                                                                         std::size_t limit) = 0;

  // The console's lookups, each reading only what one page shows.
  // Devices are the accounts and the devices with a record, by serial;
  // `serialPart` is matched anywhere in the serial, ignoring case.
  virtual std::optional<DevicePage> FindDevices(std::string_view serialPart, std::uint64_t offset,
                                                std::uint64_t limit) = 0;
  // An empty optional inside when neither an account nor a record has it.
  virtual std::optional<std::optional<DeviceRecord>> FindDevice(std::string_view serial) = 0;
  virtual std::optional<std::vector<DeviceUpdate>> DeviceUpdates(std::string_view serial) = 0;  // the latest first
  // Updates to a release whose end request came from `since` on, per
  // bucket and outcome.
  virtual std::optional<std::vector<OutcomeBucket>> OutcomesOverTime(std::int64_t since, std::int64_t bucketSeconds) = 0;
  // The audit log's newest entries before `beforeId` (0: the newest of all).
  virtual std::optional<std::vector<AuditEntry>> AuditPage(std::int64_t beforeId, std::size_t limit) = 0;
  // The calls that failed since the storage was opened.
  virtual std::uint64_t FailedCalls() const = 0;
};

// How a database is opened: made when missing and its schema brought up
// to date (the server and every command), or taken as it is, changing
// nothing (check-store): a missing SQLite file or a schema of an older
// server is refused then.
enum class StorageOpening { kMakeOrUpgrade, kAsItIs };

// `where` is a PostgreSQL URL ("postgresql://" or "postgres://") or else
// the path of an SQLite file, made when it does not exist. The schema is
// made or brought up to date. None with `error` set when it cannot be
// opened, is not a database of this server, or comes from a newer one.
std::unique_ptr<Storage> OpenStorage(const std::string& where, std::string& error,
                                     StorageOpening opening = StorageOpening::kMakeOrUpgrade);

bool IsPostgresUrl(std::string_view where);

}  // namespace jov_server
