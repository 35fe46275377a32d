// The server's shared state on both back ends: every case runs on an
// SQLite file and on a PostgreSQL database of its own (the cluster of
// scripts/postgres-scratch, named by JOV_TEST_POSTGRES_URL).
#include "server/storage/storage.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sodium.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/auth/account_import.h"
#include "server/auth/accounts.h"
#include "server/auth/api_tokens.h"
#include "server/commands/command_line.h"
#include "server/commands/operator_commands.h"
#include "server/commands/release_commands.h"
#include "server/storage/audit_chain.h"
#include "server/storage/schema.h"
#include "server/storage/sql_connection.h"
#include "../keyed_storage.h"
#include "scratch_database.h"
#include "support/skip_in_ci.h"
#include "support/temp_card.h"

namespace {

using namespace jov_server;
using namespace storage_testing;
namespace fs = std::filesystem;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

constexpr std::int64_t kIdle = 100;
constexpr std::int64_t kLifetime = 1000;

class StorageTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kPostgres && PostgresAdminUrl().empty()) JOV_SKIP_OR_FAIL_IN_CI(MissingPostgresMessage());
    database_ = std::make_unique<ScratchDatabase>(GetParam());
    ASSERT_FALSE(database_->Where().empty());
    storage_ = Open();
    ASSERT_NE(storage_, nullptr);
  }
  void TearDown() override {
    storage_.reset();
    database_.reset();
  }

  // Another instance of the server on the same database.
  std::unique_ptr<Storage> Open() {
    std::string error;
    auto storage = jov_test::OpenKeyedStorage(database_->Where(), error);
    EXPECT_NE(storage, nullptr) << error;
    return storage;
  }

  void SaveList(const std::string& key) { ASSERT_TRUE(db().SaveList(key, "list " + key)) << db().LastError(); }

  StoredSession NewSession(const std::string& serial, std::int64_t at, const std::string& listKey = "L") {
    StoredSession session;
    session.serial = serial;
    session.accountStamp = "$argon2id$stamp-" + serial;
    session.listKey = listKey;
    session.logFolder = std::string();
    session.created = at;
    session.lastUse = at;
    return session;
  }

  Storage& db() { return *storage_; }

  std::unique_ptr<ScratchDatabase> database_;
  std::unique_ptr<Storage> storage_;
};


INSTANTIATE_TEST_SUITE_P(Backends, StorageTest, testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

TEST_P(StorageTest, SchemaIsMadeOnceAndTheDatabaseOpensAgain) {
  ASSERT_TRUE(db().SetAccount("JOV-1", "$argon2id$one"));
  {
    auto second = Open();  // while the first is open: the migration finds nothing to do
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->AccountHash("JOV-1"), "$argon2id$one");
  }
  storage_.reset();
  storage_ = Open();
  ASSERT_NE(storage_, nullptr);
  EXPECT_EQ(db().AccountCount(), 1u);
}

TEST_P(StorageTest, DatabaseOfANewerServerIsRefused) {
  storage_.reset();
  ASSERT_TRUE(database_->Exec("UPDATE schema_version SET version = version + 1"));
  std::string error;
  EXPECT_EQ(OpenStorage(database_->Where(), error), nullptr);
  EXPECT_NE(error.find("newer jov-update-server"), std::string::npos) << error;
}

TEST_P(StorageTest, AccountsAndSettingsAreSetReplacedAndRemoved) {
  EXPECT_EQ(db().AccountHash("JOV-1"), "");
  EXPECT_EQ(db().LastError(), "");
  ASSERT_TRUE(db().SetAccount("JOV-1", "$argon2id$old"));
  ASSERT_TRUE(db().SetAccount("JOV-2", "$argon2id$two"));
  ASSERT_TRUE(db().SetAccount("JOV-1", "$argon2id$new"));
  EXPECT_EQ(db().AccountHash("JOV-1"), "$argon2id$new");
  EXPECT_EQ(db().AccountCount(), 2u);
  ASSERT_TRUE(db().RemoveAccount("JOV-1"));
  ASSERT_TRUE(db().RemoveAccount("JOV-unknown"));
  EXPECT_EQ(db().AccountHash("JOV-1"), "");
  EXPECT_EQ(db().AccountHash("JOV-2"), "$argon2id$two");
  EXPECT_EQ(db().AccountCount(), 1u);

  EXPECT_EQ(db().Setting("admin"), "");
  ASSERT_TRUE(db().SetSetting("admin", "$argon2id$a"));
  ASSERT_TRUE(db().SetSetting("admin", "$argon2id$b"));
  EXPECT_EQ(db().Setting("admin"), "$argon2id$b");
  EXPECT_EQ(db().Setting("other"), "");
}

TEST_P(StorageTest, ListIsSavedOnceWithEveryByteKept) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += bytes;
  ASSERT_TRUE(db().SaveList("k1", bytes)) << db().LastError();
  ASSERT_TRUE(db().SaveList("k1", "something else"));
  EXPECT_EQ(db().LoadList("k1"), bytes);
  ASSERT_TRUE(db().SaveList("empty", ""));
  EXPECT_EQ(db().LoadList("empty"), "");
  EXPECT_EQ(db().LoadList("unknown"), std::nullopt);
  EXPECT_NE(db().LastError(), "");
}

TEST_P(StorageTest, SessionLivesUntilIdleOrLifetimeRunsOut) {
  SaveList("L");
  struct Case {
    const char* what;
    std::vector<std::int64_t> touches;  // seconds after it was made; all but the last find it live
    bool liveAtLast;
  };
  std::vector<std::int64_t> busyToLifetime;
  for (std::int64_t at = 90; at < kLifetime; at += 90) busyToLifetime.push_back(at);
  auto then = [&](std::int64_t last) {
    auto touches = busyToLifetime;
    touches.push_back(last);
    return touches;
  };
  const Case cases[] = {
      {"touched at once", {0}, true},
      {"idle exactly the limit", {kIdle}, true},
      {"idle a second too long", {kIdle + 1}, false},
      {"kept busy to its lifetime", then(kLifetime), true},
      {"kept busy past its lifetime", then(kLifetime + 1), false},
  };
  const std::int64_t made = 1'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = std::string("id ") + c.what;
    ASSERT_TRUE(db().CreateSession(id, NewSession("JOV-" + std::string(c.what), made), 16)) << db().LastError();
    for (std::size_t i = 0; i < c.touches.size(); ++i) {
      const std::int64_t now = made + c.touches[i];
      const auto session = db().TouchSession(id, now, kIdle, kLifetime);
      const bool expectLive = i + 1 < c.touches.size() || c.liveAtLast;
      ASSERT_EQ(session.has_value(), expectLive) << "touch at +" << c.touches[i] << " " << db().LastError();
      if (session) {
        EXPECT_EQ(session->lastUse, now);
        EXPECT_EQ(session->created, made);
        EXPECT_EQ(session->listKey, "L");
      }
    }
    if (!c.liveAtLast) {
      // An expired session is deleted, not only hidden.
      EXPECT_EQ(db().TouchSession(id, made, kIdle, kLifetime), std::nullopt);
      EXPECT_EQ(db().LastError(), "");
    }
    ASSERT_TRUE(db().EndSession(id));
    EXPECT_EQ(db().TouchSession(id, made, kIdle, kLifetime), std::nullopt);
  }
  EXPECT_EQ(db().SessionCount(), 0u);
}

TEST_P(StorageTest, PerSerialCapEndsTheOldestSessions) {
  SaveList("L");
  const std::int64_t t0 = 1'000'000;
  ASSERT_TRUE(db().CreateSession("other", NewSession("JOV-other", t0), 3));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(db().CreateSession("s" + std::to_string(i), NewSession("JOV-1", t0 + i), 3)) << db().LastError();
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(db().TouchSession("s" + std::to_string(i), t0 + 5, kIdle, kLifetime).has_value(), i >= 2) << i;
  }
  EXPECT_TRUE(db().TouchSession("other", t0 + 5, kIdle, kLifetime).has_value());
  EXPECT_EQ(db().SessionCount(), 4u);
}

TEST_P(StorageTest, SessionNeedsItsListSavedFirst) {
  EXPECT_FALSE(db().CreateSession("id", NewSession("JOV-1", 1000, "never saved"), 16));
  EXPECT_NE(db().LastError(), "");
}

TEST_P(StorageTest, LogFolderNoneEmptyOrNamedRoundTrips) {
  SaveList("L");
  const std::optional<std::string> folders[] = {std::nullopt, std::string(), std::string("2024-05/run 1")};
  for (const auto& made : folders) {
    for (const auto& set : folders) {
      SCOPED_TRACE((made ? "'" + *made + "'" : "none") + " then " + (set ? "'" + *set + "'" : "none"));
      StoredSession session = NewSession("JOV-1", 1000);
      session.logFolder = made;
      ASSERT_TRUE(db().CreateSession("id", session, 16));
      EXPECT_EQ(db().TouchSession("id", 1000, kIdle, kLifetime).value().logFolder, made);
      ASSERT_TRUE(db().SetSessionLogFolder("id", set));
      EXPECT_EQ(db().TouchSession("id", 1001, kIdle, kLifetime).value().logFolder, set);
      ASSERT_TRUE(db().EndSession("id"));
    }
  }
}

TEST_P(StorageTest, DropExpiredSessionsTakesOldSessionsListsAndCheckIns) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const char* key : {"live", "expired", "unused"}) SaveList(key);
  const std::int64_t later = now + 2 * kIdle;
  ASSERT_TRUE(db().CreateSession("live", NewSession("JOV-1", later, "live"), 16));
  ASSERT_TRUE(db().CreateSession("expired", NewSession("JOV-2", now, "expired"), 16));
  ASSERT_TRUE(db().RecordCheck("JOV-1", now - 31 * 86400, "303", 1, 1));
  ASSERT_TRUE(db().RecordCheck("JOV-1", now - 29 * 86400, "303", 1, 1));

  // A list saved just now stays even without a session: one is about to be made.
  EXPECT_EQ(db().DropExpiredSessions(now, kIdle, kLifetime), 2u);
  EXPECT_TRUE(db().LoadList("unused").has_value());

  EXPECT_EQ(db().DropExpiredSessions(later, kIdle, kLifetime), 1u) << db().LastError();
  EXPECT_TRUE(db().LoadList("live").has_value());
  EXPECT_FALSE(db().LoadList("expired").has_value());
  EXPECT_FALSE(db().LoadList("unused").has_value());
  EXPECT_EQ(db().TouchSession("expired", now, kIdle, kLifetime), std::nullopt);
  const auto checkIns = db().CheckIns(0, 86400);
  ASSERT_TRUE(checkIns.has_value());
  ASSERT_EQ(checkIns->size(), 1u);
  EXPECT_EQ((*checkIns)[0].checks, 1u);
}

TEST_P(StorageTest, FailuresLockForDoublingTimesUpToTheCapAndAreForgotten) {
  const ThrottlePolicyMs policy{2, 1000, 5000, 60000};
  struct Step {
    std::int64_t atMs;
    std::int64_t lockedUntilMs;
  };
  const Step steps[] = {
      {1000, 0},
      {1001, 0},
      {1002, 2002},
      {1003, 3003},
      {1004, 5004},
      {1005, 6005},
      {1006, 6006},
      // A minute and a bit without a failure: counting starts over.
      {61007, 0},
      {61008, 0},
      {61009, 62009},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.atMs);
    EXPECT_EQ(db().CountFailure(ThrottleKind::kSerial, "JOV-1", step.atMs, policy), step.lockedUntilMs);
    EXPECT_EQ(db().LockedUntilMs(ThrottleKind::kSerial, "JOV-1"), step.lockedUntilMs);
  }
  // The same key of the other kind and other keys know nothing of it.
  EXPECT_EQ(db().LockedUntilMs(ThrottleKind::kAddress, "JOV-1"), 0);
  EXPECT_EQ(db().LockedUntilMs(ThrottleKind::kSerial, "JOV-2"), 0);

  ASSERT_TRUE(db().ClearFailures(ThrottleKind::kSerial, "JOV-1"));
  EXPECT_EQ(db().LockedUntilMs(ThrottleKind::kSerial, "JOV-1"), 0);
  EXPECT_EQ(db().CountFailure(ThrottleKind::kSerial, "JOV-1", 61010, policy), 0);

  // Past twenty doublings the lock grows no more, even below the cap.
  const ThrottlePolicyMs steep{0, 1, LLONG_MAX / 2, 60000};
  for (int failure = 1; failure <= 25; ++failure) {
    const std::int64_t lock = std::int64_t{1} << std::min(failure - 1, 20);
    ASSERT_EQ(db().CountFailure(ThrottleKind::kAddress, "10.0.0.1", 5000, steep), 5000 + lock) << failure;
  }
}

TEST_P(StorageTest, ForgetFailuresKeepsRecentAndLockedRecords) {
  const ThrottlePolicyMs policy{1, 10000, 10000, LLONG_MAX};
  ASSERT_TRUE(db().CountFailure(ThrottleKind::kSerial, "old", 1000, policy));
  ASSERT_TRUE(db().CountFailure(ThrottleKind::kSerial, "locked", 1000, policy));
  ASSERT_EQ(db().CountFailure(ThrottleKind::kSerial, "locked", 1000, policy), 11000);
  ASSERT_TRUE(db().CountFailure(ThrottleKind::kSerial, "recent", 7000, policy));

  ASSERT_TRUE(db().ForgetFailures(6000));
  EXPECT_EQ(db().LockedUntilMs(ThrottleKind::kSerial, "locked"), 11000);
  // A forgotten key's next failure is its first again; a kept one's its second.
  EXPECT_EQ(db().CountFailure(ThrottleKind::kSerial, "old", 8000, policy), 0);
  EXPECT_EQ(db().CountFailure(ThrottleKind::kSerial, "recent", 8000, policy), 18000);
}

TEST_P(StorageTest, TwoInstancesShareSessionsAndFailures) {
  auto other = Open();
  ASSERT_NE(other, nullptr);
  SaveList("L");
  ASSERT_TRUE(db().CreateSession("shared", NewSession("JOV-1", 1000), 16));
  const auto seen = other->TouchSession("shared", 1050, kIdle, kLifetime);
  ASSERT_TRUE(seen.has_value()) << other->LastError();
  EXPECT_EQ(seen->accountStamp, "$argon2id$stamp-JOV-1");
  ASSERT_TRUE(other->SetSessionLogFolder("shared", "from the other"));
  // The other's touch moved the idle time on for both.
  EXPECT_EQ(db().TouchSession("shared", 1140, kIdle, kLifetime).value().logFolder, "from the other");
  ASSERT_TRUE(other->EndSession("shared"));
  EXPECT_EQ(db().TouchSession("shared", 1141, kIdle, kLifetime), std::nullopt);

  // Logins counted at once by two threads of each instance: no failure is
  // lost, and one serial keeps its cap of sessions.
  const ThrottlePolicyMs policy{0, 1, LLONG_MAX / 2, 60000};
  constexpr int kFailuresPerThread = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    Storage& instance = t % 2 == 0 ? db() : *other;
    threads.emplace_back([&instance, t, &policy] {
      for (int i = 0; i < 20; ++i) {
        if (i < kFailuresPerThread) {
          EXPECT_TRUE(instance.CountFailure(ThrottleKind::kAddress, "10.0.0.9", 5000, policy)) << instance.LastError();
        }
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        StoredSession session;
        session.serial = "JOV-busy";
        session.listKey = "L";
        session.created = session.lastUse = 2000 + i;
        EXPECT_TRUE(instance.CreateSession(id, session, 3)) << instance.LastError();
        EXPECT_LE(instance.SessionCount(), 3u);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(other->LockedUntilMs(ThrottleKind::kAddress, "10.0.0.9"), 5000 + (1 << (4 * kFailuresPerThread - 1)));
  EXPECT_EQ(db().SessionCount(), 3u);
}

TEST_P(StorageTest, FleetRecordsChecksFilesUpdateEndsAndLogs) {
  ASSERT_TRUE(db().RecordCheck("JOV-1", 1000, "303", 10, 5000));
  ASSERT_TRUE(db().RecordFileSent("JOV-1", 100));
  ASSERT_TRUE(db().RecordFileSent("JOV-1", 150));
  ASSERT_TRUE(db().RecordUpdateEnd("JOV-1", 1100));
  ASSERT_TRUE(db().RecordFileSent("JOV-unknown", 1));  // nothing to count it on
  auto devices = db().Devices();
  ASSERT_TRUE(devices.has_value()) << db().LastError();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].filesSent, 2u);
  EXPECT_EQ((*devices)[0].bytesSent, 250u);
  EXPECT_TRUE((*devices)[0].updateEnded);
  EXPECT_EQ((*devices)[0].updateEndedAt, 1100);

  // The next check starts a new "last update"; the first check stays.
  ASSERT_TRUE(db().RecordCheck("JOV-1", 2000, "304", 12, 6000));
  ASSERT_TRUE(db().RecordLog({"JOV-1", "f/a.log", 10, 2100}));
  ASSERT_TRUE(db().RecordLog({"JOV-1", "f/b.log", 20, 2200}));
  ASSERT_TRUE(db().RecordLog({"JOV-1", "f/a.log", 10, 2300}));  // the same log sent again
  // A device whose log came before its first check.
  ASSERT_TRUE(db().RecordLog({"JOV-2", "x.log", 5, 2400}));
  ASSERT_TRUE(db().RecordCheck("JOV-2", 3000, "304", 0, 0));

  devices = db().Devices();
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 2u);
  const DeviceRecord& one = (*devices)[0];
  EXPECT_EQ(one.serial, "JOV-1");
  EXPECT_EQ(one.firstCheck, 1000);
  EXPECT_EQ(one.lastCheck, 2000);
  EXPECT_EQ(one.clientVersion, "304");
  EXPECT_EQ(one.listEntries, 12u);
  EXPECT_EQ(one.listBytes, 6000u);
  EXPECT_EQ(one.filesSent, 0u);
  EXPECT_EQ(one.bytesSent, 0u);
  EXPECT_FALSE(one.updateEnded);
  EXPECT_EQ(one.updateEndedAt, 0);
  EXPECT_EQ(one.logsReceived, 2u);
  EXPECT_EQ(one.logBytes, 30u);
  EXPECT_EQ(one.lastLog, 2200);
  const DeviceRecord& two = (*devices)[1];
  EXPECT_EQ(two.firstCheck, 3000);
  EXPECT_EQ(two.logsReceived, 1u);

  const auto logs = db().Logs("JOV-1");
  ASSERT_TRUE(logs.has_value());
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].path, "f/a.log");
  EXPECT_EQ((*logs)[0].size, 10u);
  EXPECT_EQ((*logs)[0].received, 2100);
  EXPECT_EQ((*logs)[1].path, "f/b.log");

  const auto perSecond = db().CheckIns(0, 1000);
  ASSERT_TRUE(perSecond.has_value());
  ASSERT_EQ(perSecond->size(), 3u);
  EXPECT_EQ((*perSecond)[2].start, 3000);
  const auto wide = db().CheckIns(1500, 2000);
  ASSERT_TRUE(wide.has_value());
  ASSERT_EQ(wide->size(), 1u);
  EXPECT_EQ((*wide)[0].start, 2000);
  EXPECT_EQ((*wide)[0].checks, 2u);
  EXPECT_FALSE(db().CheckIns(0, 0).has_value());

  // The figures /metrics shows: each device once, by the release it was
  // sent last (the higher one when two went in the same second).
  ASSERT_TRUE(db().RecordReleaseSent("JOV-1", 1, 4000));
  ASSERT_TRUE(db().RecordReleaseSent("JOV-1", 2, 4000));
  ASSERT_TRUE(db().RecordReleaseSent("JOV-2", 1, 4100));
  ASSERT_TRUE(db().RecordReleaseEnd("JOV-2", 1, 4200, UpdateOutcome::kFailed, "message 70"));
  ASSERT_TRUE(db().RecordReleaseSent("JOV-2", 3, 4050));  // a higher release sent before: not the last
  const auto figures = db().Figures();
  ASSERT_TRUE(figures.has_value()) << db().LastError();
  EXPECT_EQ(figures->devices, 2u);
  EXPECT_EQ(figures->logFiles, 3u);
  EXPECT_EQ(figures->logBytes, 35u);
  using Row = std::tuple<std::int64_t, std::string, std::uint64_t>;
  EXPECT_EQ(figures->lastRelease, (std::vector<Row>{{1, "failed", 1}, {2, "sent", 1}}));
  EXPECT_TRUE(figures->rolloutStates.empty());
  // The status page reads each device's last the same way.
  devices = db().Devices();
  ASSERT_TRUE(devices.has_value() && devices->size() == 2u) << db().LastError();
  EXPECT_EQ(std::make_tuple((*devices)[0].release, (*devices)[0].outcome),
            std::make_tuple(std::int64_t{2}, std::string("sent")));
  EXPECT_EQ(std::make_tuple((*devices)[1].release, (*devices)[1].outcome, (*devices)[1].outcomeReason),
            std::make_tuple(std::int64_t{1}, std::string("failed"), std::string("message 70")));
}

// A release's list comes back as it went in, in order and byte for byte
// (batches of rows and the rows after them), under the next number; a
// name is taken once.
TEST_P(StorageTest, ReleasesAreNumberedKeptWholeAndNamedOnce) {
  std::vector<ReleaseFile> files;
  for (int i = 0; i < 250; ++i) {
    std::string md5(16, '\0');
    md5[5] = static_cast<char>(i);
    files.push_back({"dir\\f" + std::to_string(i) + ".bin", static_cast<std::uint64_t>(i) << 24, md5, i % 3 == 0,
                     std::string(63, 'c') + std::to_string(i % 10)});
  }
  const ReleaseRecord first{0, "2", "notes 'quoted'", 1000, 0, 123};
  ASSERT_EQ(db().CreateRelease(first, files), 1) << db().LastError();
  ASSERT_EQ(db().CreateRelease({0, "second", "", 2000, 0, 1}, {files[7]}), 2) << db().LastError();
  bool taken = false;
  EXPECT_EQ(db().CreateRelease({0, "second", "", 3000, 0, 1}, {files[8]}, &taken), std::nullopt);
  EXPECT_TRUE(taken);

  const auto releases = db().Releases();
  ASSERT_TRUE(releases.has_value());
  ASSERT_EQ(releases->size(), 2u);
  EXPECT_EQ((*releases)[0].notes, "notes 'quoted'");
  EXPECT_EQ((*releases)[0].fileCount, 250u);
  EXPECT_EQ(db().ReleaseFiles(1), files);
  EXPECT_EQ(db().ReleaseFiles(2)->size(), 1u);
  // By name or by number, never one for the other: the release named "2"
  // (an older database's) is number 1.
  EXPECT_EQ((*db().ReleaseNamed("2"))->id, 1);
  EXPECT_EQ((*db().ReleaseNamed("second"))->id, 2);
  EXPECT_EQ((*db().ReleaseNumbered(1))->name, "2");
  EXPECT_EQ((*db().ReleaseNumbered(2))->name, "second");
  EXPECT_FALSE(db().ReleaseNamed("1")->has_value());
  EXPECT_FALSE(db().ReleaseNumbered(3)->has_value());
  EXPECT_FALSE(db().ReleaseNamed("1; DROP TABLE releases")->has_value());
}

TEST_P(StorageTest, PlacementReadsPinTagsAndGroupsInOrder) {
  ASSERT_EQ(db().CreateRelease({0, "r1", "", 1000, 0, 1}, {{"a", 1, std::string(16, 'a'), false, "k"}}), 1);
  ASSERT_TRUE(db().SetGroup({"late", 20, "model=B", std::nullopt}));
  ASSERT_TRUE(db().SetGroup({"early", 10, "model=A", 1}));
  ASSERT_TRUE(db().SetGroup({"late", 5, "model=B", 1}));  // changed in place
  ASSERT_TRUE(db().SetDeviceTags("JOV-1", {{"model", "A"}, {"customer", "acme"}}, {}));
  ASSERT_TRUE(db().SetDeviceTags("JOV-1", {{"model", "B"}}, {"customer"}));
  ASSERT_TRUE(db().PinDevice("JOV-1", 1));

  auto placement = db().PlacementOf("JOV-1");
  ASSERT_TRUE(placement.has_value()) << db().LastError();
  EXPECT_EQ(placement->pinnedRelease, 1);
  EXPECT_EQ(placement->tags, (std::vector<std::pair<std::string, std::string>>{{"model", "B"}}));
  ASSERT_EQ(placement->groups.size(), 2u);
  EXPECT_EQ(placement->groups[0].name, "late");
  EXPECT_EQ(placement->groups[0].releaseId, 1);

  ASSERT_TRUE(db().PinDevice("JOV-1", std::nullopt));
  ASSERT_TRUE(db().RemoveGroup("late")->removed);
  placement = db().PlacementOf("JOV-1");
  EXPECT_EQ(placement->pinnedRelease, std::nullopt);
  EXPECT_EQ(placement->groups.size(), 1u);
  EXPECT_TRUE(db().PlacementOf("JOV-unknown")->tags.empty());
}

// A rollout's waves, its moves (once each, whoever makes them), and the
// outcomes its gates count: reported, confirmed by an update that sent
// nothing, and unreported past the deadline.
TEST_P(StorageTest, RolloutMovesOnceAndCountsOutcomesPerWave) {
  ASSERT_EQ(db().CreateRelease({0, "r1", "", 1000, 0, 1}, {{"a", 1, std::string(16, 'a'), false, "k1"}}), 1);
  ASSERT_EQ(db().CreateRelease({0, "r2", "", 1000, 0, 1}, {{"a", 1, std::string(16, 'b'), false, "k2"}}), 2);
  ASSERT_TRUE(db().SetGroup({"g", 10, "", 1}));
  std::vector<std::pair<std::string, std::int64_t>> waves;
  for (int i = 0; i < 230; ++i) waves.emplace_back("JOV-" + std::to_string(i), i < 5 ? 0 : 1);
  RolloutRecord rollout;
  rollout.group = "g";
  rollout.releaseId = 2;
  rollout.previousReleaseId = 1;
  rollout.waves = "5,100%";
  rollout.reportSeconds = 100;
  rollout.state = "running";
  ASSERT_EQ(db().CreateRollout(rollout, waves), 1) << db().LastError();
  bool busy = false;
  EXPECT_EQ(db().CreateRollout(rollout, waves, &busy), std::nullopt);
  EXPECT_TRUE(busy);
  rollout = db().Rollouts()->at(0);
  EXPECT_EQ(rollout.previousReleaseId, 1);
  const auto placement = db().PlacementOf("JOV-3");
  ASSERT_EQ(placement->rollouts.size(), 1u);
  ASSERT_EQ(placement->waves.size(), 1u);
  EXPECT_EQ(placement->waves[0].wave, 0);

  // JOV-0 succeeds, JOV-1 fails, JOV-2 holds the release already (nothing
  // sent), JOV-3 never reports (it checks in again and again, which does
  // not restart its deadline), JOV-4 only got the list.
  for (const char* serial : {"JOV-0", "JOV-1", "JOV-2", "JOV-3"}) ASSERT_TRUE(db().RecordReleaseSent(serial, 2, 1000));
  ASSERT_TRUE(db().RecordReleaseSent("JOV-3", 2, 1080));
  ASSERT_TRUE(db().RecordReleaseSent("JOV-3", 2, 1140));
  ASSERT_TRUE(db().RecordReleaseSent("JOV-4", 2, 1090));
  ASSERT_TRUE(db().RecordReleaseFileSent("JOV-0", 2));
  ASSERT_TRUE(db().RecordReleaseFileSent("JOV-1", 2));
  ASSERT_TRUE(db().RecordReleaseEnd("JOV-0", 2, 1010, UpdateOutcome::kSucceeded, ""));
  ASSERT_TRUE(db().RecordReleaseEnd("JOV-1", 2, 1010, UpdateOutcome::kFailed, "message 70 at entry 0 (a)"));
  ASSERT_TRUE(db().RecordReleaseEnd("JOV-2", 2, 1010, UpdateOutcome::kUnreported, ""));
  const auto counts = db().RolloutCounts(rollout, 1150);
  ASSERT_TRUE(counts.has_value()) << db().LastError();
  ASSERT_EQ(counts->size(), 2u);
  const WaveCounts& first = (*counts)[0];
  EXPECT_EQ(first.devices, 5u);
  EXPECT_EQ(first.sent, 5u);
  EXPECT_EQ(first.succeeded, 2u);  // reported, and confirmed
  EXPECT_EQ(first.confirmed, 1u);
  EXPECT_EQ(first.failed, 2u);     // reported, and JOV-3 past the deadline (JOV-4 not yet)
  EXPECT_EQ((*counts)[1].devices, 225u);
  EXPECT_EQ((*counts)[1].sent, 0u);

  // Sent again, the failed device that now has nothing to download is
  // confirmed: it counts as succeeded.
  ASSERT_TRUE(db().RecordReleaseSent("JOV-1", 2, 1200));
  ASSERT_TRUE(db().RecordReleaseEnd("JOV-1", 2, 1201, UpdateOutcome::kSucceeded, ""));
  EXPECT_EQ(db().RolloutCounts(rollout, 1150)->at(0).succeeded, 3u);
  // A sending after one an end request answered has a deadline of its own.
  ASSERT_TRUE(db().RecordReleaseSent("JOV-0", 2, 1250));
  EXPECT_EQ(db().RolloutCounts(rollout, 1300)->at(0).failed, 2u);  // JOV-3 and JOV-4, not JOV-0 yet
  EXPECT_EQ(db().RolloutCounts(rollout, 1400)->at(0).failed, 3u);

  RolloutRecord next = rollout;
  next.wave = 1;
  next.waveStarted = 1300;
  EXPECT_EQ(db().UpdateRollout(next, "running", 0), true);
  EXPECT_EQ(db().UpdateRollout(next, "running", 0), false);  // another instance moved it first
  next.state = "done";
  EXPECT_EQ(db().UpdateRollout(next, "running", 1), true);
  EXPECT_EQ(db().Groups()->at(0).releaseId, 2);  // the group follows the release now
  EXPECT_TRUE(db().PlacementOf("JOV-3")->rollouts.empty());
  EXPECT_EQ(db().CreateRollout(rollout, {}), 2);  // the group is free again
}

TEST_P(StorageTest, OperatorsAreAddedChangedListedAndRemoved) {
  EXPECT_EQ(db().Operators()->size(), 0u);
  ASSERT_TRUE(db().SetOperator({"zoe", "viewer", "$argon2id$z1", 1700000000})) << db().LastError();
  ASSERT_TRUE(db().SetOperator({"al", "operator", "$argon2id$a1", 1700000001}));
  ASSERT_TRUE(db().SetOperator({"zoe", "operator", "$argon2id$z2", 1700000900}));
  const auto operators = db().Operators();
  ASSERT_TRUE(operators.has_value() && operators->size() == 2);
  EXPECT_EQ(operators->front().name, "al");
  const auto zoe = db().FindOperator("zoe");
  ASSERT_TRUE(zoe.has_value() && zoe->has_value());
  EXPECT_EQ((*zoe)->role, "operator");
  EXPECT_EQ((*zoe)->hash, "$argon2id$z2");
  EXPECT_EQ((*zoe)->created, 1700000000) << "a change keeps when it was added";
  EXPECT_FALSE(db().SetOperator({"x", "admin", "$argon2id$x", 0})) << "only the two roles";
  EXPECT_EQ(db().RemoveOperator("zoe"), true);
  EXPECT_EQ(db().RemoveOperator("zoe"), false);
  EXPECT_EQ(*db().FindOperator("zoe"), std::nullopt);
}

std::string SystemUserName() {
  const passwd* user = getpwuid(geteuid());
  return user != nullptr ? user->pw_name : "uid " + std::to_string(geteuid());
}

// Runs a command as the command line would: 0 done, 1 failed. `password`
// is an operator's; `token` gets the token token create made.
int RunCommand(const std::string& where, std::vector<std::string> args, const std::string& password = "",
               std::string* token = nullptr) {
  args.insert(args.end(), {"--database", where});
  CommandLine commandLine;
  std::string error;
  EXPECT_TRUE(ParseCommandLine(args, commandLine, error)) << error;
  const Command c = commandLine.command;
  if (c == Command::kOperatorAdd || c == Command::kOperatorRemove || c == Command::kAuditVerify ||
      c == Command::kTokenCreate || c == Command::kTokenRevoke || c == Command::kTokenList) {
    auto storage = jov_test::OpenKeyedStorage(where, error);
    if (!storage) return 1;
    if (c == Command::kOperatorAdd) return AddOperator(*storage, commandLine, password);
    std::string made;
    if (c == Command::kTokenCreate) return CreateApiToken(*storage, commandLine, token != nullptr ? *token : made);
    return RunOperatorCommand(*storage, commandLine);
  }
  return RunReleaseCommand(commandLine);
}

TEST_P(StorageTest, CommandsAreAuditedInOrderAndTheChainHolds) {
  const std::string& where = database_->Where();
  ASSERT_TRUE(db().SetAccount("JOV-1", "hash"));  // a tag is for an account's device
  ASSERT_EQ(RunCommand(where, {"group", "set", "r2", "--rule", "model=R2"}), 0);
  ASSERT_EQ(RunCommand(where, {"tag", "JOV-1", "--tag", "model=R2", "--remove", "customer"}), 0);
  ASSERT_EQ(RunCommand(where, {"operator", "add", "bob", "--role", "viewer"}, "bob-password"), 0);
  ASSERT_EQ(RunCommand(where, {"operator", "remove", "nobody"}), 1) << "a failed command changes nothing";
  ASSERT_EQ(RunCommand(where, {"operator", "remove", "bob"}), 0);
  ASSERT_EQ(RunCommand(where, {"group", "set", "r2", "--position", "5"}), 0);

  const auto entries = db().AuditLog();
  ASSERT_TRUE(entries.has_value()) << db().LastError();
  const struct {
    const char* action;
    const char* target;
    const char* before;
    const char* after;
  } expected[] = {
      {"group set", "r2", "", "position=10 rule=model=R2"},
      {"tag", "JOV-1", "", "model=R2 -customer"},
      {"operator add", "bob", "", "role=viewer, password set"},
      {"operator remove", "bob", "role=viewer", ""},
      {"group set", "r2", "position=10 rule=model=R2", "position=5 rule=model=R2"},
  };
  ASSERT_EQ(entries->size(), std::size(expected));
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const AuditEntry& entry = (*entries)[i];
    SCOPED_TRACE(entry.action);
    EXPECT_EQ(entry.id, static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(entry.actorKind, "command line");
    EXPECT_EQ(entry.actor, SystemUserName());
    EXPECT_EQ(entry.action, expected[i].action);
    EXPECT_EQ(entry.target, expected[i].target);
    EXPECT_EQ(entry.before, expected[i].before);
    EXPECT_EQ(entry.after, expected[i].after);
    EXPECT_EQ(entry.after.find("bob-password"), std::string::npos);
  }
  EXPECT_TRUE(CheckAuditChain(*entries, *jov_test::TestSecrets()).intact);
  EXPECT_EQ(RunCommand(where, {"audit", "verify"}), 0);
}

// A token is kept as its digest only, found while it holds, and made and
// revoked with an entry that names neither it nor its digest.
TEST_P(StorageTest, TokensAreMadeRevokedAndAuditedWithoutTheirText) {
  const std::string& where = database_->Where();
  std::string first;
  std::string second;
  ASSERT_EQ(RunCommand(where, {"token", "create", "prom", "--role", "viewer"}, "", &first), 0);
  EXPECT_TRUE(LooksLikeApiToken(first)) << first;
  EXPECT_EQ(RunCommand(where, {"token", "create", "prom", "--role", "operator"}, "", &second), 1)
      << "a name held by a token that holds";
  const auto found = db().TokenByHash(ApiTokenHash(first));
  ASSERT_TRUE(found.has_value() && found->has_value()) << db().LastError();
  EXPECT_EQ((*found)->name, "prom");
  EXPECT_EQ((*found)->role, "viewer");

  ASSERT_EQ(RunCommand(where, {"token", "revoke", "prom"}), 0);
  EXPECT_EQ(RunCommand(where, {"token", "revoke", "prom"}), 1) << "revoked already";
  EXPECT_EQ(RunCommand(where, {"token", "revoke", "nobody"}), 1);
  EXPECT_EQ(*db().TokenByHash(ApiTokenHash(first)), std::nullopt);
  EXPECT_EQ(RunCommand(where, {"token", "list"}), 0);
  auto tokens = db().Tokens();
  ASSERT_TRUE(tokens.has_value() && tokens->size() == 1);
  EXPECT_TRUE(tokens->front().revoked.has_value());
  EXPECT_EQ(tokens->front().hash, "") << "the list never reads a digest";

  // The name of a revoked token is free again, for a new token.
  ASSERT_EQ(RunCommand(where, {"token", "create", "prom", "--role", "operator"}, "", &second), 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(*db().TokenByHash(ApiTokenHash(first)), std::nullopt);
  ASSERT_TRUE(db().TokenByHash(ApiTokenHash(second))->has_value());
  tokens = db().Tokens();
  EXPECT_FALSE(tokens->front().revoked.has_value());
  EXPECT_EQ(tokens->front().role, "operator");

  const auto entries = db().AuditLog();
  ASSERT_TRUE(entries.has_value());
  const struct {
    const char* action;
    const char* after;
  } expected[] = {{"token create", "role=viewer"}, {"token revoke", "revoked"}, {"token create", "role=operator"}};
  ASSERT_EQ(entries->size(), std::size(expected));
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const AuditEntry& entry = (*entries)[i];
    EXPECT_EQ(entry.action, expected[i].action);
    EXPECT_EQ(entry.target, "prom");
    EXPECT_EQ(entry.after, expected[i].after);
    for (const std::string& secret : {first, second, ApiTokenHash(first), ApiTokenHash(second)}) {
      const std::string fields = entry.actor + entry.target + entry.before + entry.after;
      EXPECT_EQ(fields.find(secret.substr(5, 20)), std::string::npos) << entry.action;
    }
  }
  EXPECT_TRUE(CheckAuditChain(*entries, *jov_test::TestSecrets()).intact);
}

// What the chain finds when the log is changed in the database itself,
// past the server, by a writer who has everything but the secrets file:
// `audit verify` names the first entry that does not hold, and entries cut
// off the end show against the head recorded before.
TEST_P(StorageTest, AuditVerifyNamesEveryKindOfTampering) {
  const auto columns = std::string(
      "id, at, actor_kind, actor, action, target, before_value, after_value, prev_digest, digest, key_id");
  // A key of the writer's own, to make digests that look right.
  const jov_server::SecretKey forgersKey{1, std::string(32, 'f'), 0};
  const struct {
    const char* what;
    std::function<std::string(const std::vector<AuditEntry>&)> sql;
    std::int64_t entry;
    const char* problem;
    bool againstHead = false;  // found only against the head recorded before the change
  } cases[] = {
      {"a field edited", [](const auto&) { return std::string("UPDATE audit_log SET target = 'JOV-9' WHERE id = 2"); },
       2, "edited or forged"},
      {"a field edited, its digest made again without the key",
       [&](const std::vector<AuditEntry>& entries) {
         AuditEntry rewritten = entries[1];
         rewritten.target = "JOV-9";
         return "UPDATE audit_log SET target = 'JOV-9', digest = '" + AuditDigest(rewritten, &forgersKey) +
                "' WHERE id = 2";
       },
       2, "edited or forged"},
      {"a field edited and passed off as an entry of before the key",
       [](const std::vector<AuditEntry>& entries) {
         AuditEntry rewritten = entries[1];
         rewritten.target = "JOV-9";
         rewritten.keyId = 0;
         return "UPDATE audit_log SET target = 'JOV-9', key_id = 0, digest = '" + AuditDigest(rewritten, nullptr) +
                "' WHERE id = 2";
       },
       2, "no authentication after authenticated entries"},
      {"an entry removed from the middle", [](const auto&) { return std::string("DELETE FROM audit_log WHERE id = 2"); },
       2, "removed"},
      {"an entry removed and the rest renumbered",
       [](const auto&) {
         return std::string("DELETE FROM audit_log WHERE id = 2; UPDATE audit_log SET id = id - 1 WHERE id > 2");
       },
       2, "out of place"},
      {"an earlier entry copied to the end",
       [&](const auto&) {
         return "INSERT INTO audit_log (" + columns + ") SELECT 5, at, actor_kind, actor, action, target, "
                "before_value, after_value, prev_digest, digest, key_id FROM audit_log WHERE id = 2";
       },
       5, "out of place"},
      {"a forged entry appended",
       [&](const std::vector<AuditEntry>& entries) {
         AuditEntry forged{5, 1700000005, "operator", "otto", "pin", "JOV-5", "", "release=2", entries[3].digest, "",
                           1};
         return "INSERT INTO audit_log (" + columns + ") VALUES (5, 1700000005, 'operator', 'otto', 'pin', 'JOV-5', "
                "'', 'release=2', '" + forged.prevDigest + "', '" + AuditDigest(forged, &forgersKey) + "', 1)";
       },
       5, "edited or forged"},
      {"two entries swapped",
       [](const auto&) {
         return std::string("UPDATE audit_log SET id = 0 WHERE id = 2; UPDATE audit_log SET id = 2 WHERE id = 3; "
                            "UPDATE audit_log SET id = 3 WHERE id = 0");
       },
       2, "out of place"},
      {"the newest entry cut off", [](const auto&) { return std::string("DELETE FROM audit_log WHERE id = 4"); }, 4,
       "cut off the end", true},
      {"every entry deleted", [](const auto&) { return std::string("DELETE FROM audit_log"); }, 1, "cut off the end",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDatabase database(GetParam());
    std::string error;
    auto storage = jov_test::OpenKeyedStorage(database.Where(), error);
    ASSERT_NE(storage, nullptr) << error;
    for (std::int64_t i = 1; i <= 4; ++i) {
      ASSERT_TRUE(storage->Audit({0, 1700000000 + i, "command line", "maker", "pin", "JOV-" + std::to_string(i), "",
                                  "release=1", "", ""}))
          << storage->LastError();
    }
    const auto entries = storage->AuditLog();
    ASSERT_TRUE(CheckAuditChain(*entries, *jov_test::TestSecrets()).intact);
    const std::optional<AuditHead> head = storage->CurrentAuditHead();
    ASSERT_TRUE(head.has_value() && head->count == 4);
    const std::string headText = AuditHeadText(*head);
    ASSERT_EQ(ParseAuditHead(headText)->digest, entries->back().digest);
    ASSERT_TRUE(database.Exec(c.sql(*entries)));

    const AuditCheck alone = CheckAuditChain(*storage->AuditLog(), *jov_test::TestSecrets());
    EXPECT_EQ(alone.intact, c.againstHead) << alone.problem;
    const AuditCheck check = CheckAuditChain(*storage->AuditLog(), *jov_test::TestSecrets(), head);
    EXPECT_FALSE(check.intact);
    EXPECT_EQ(check.entry, c.entry);
    EXPECT_NE(check.problem.find(c.problem), std::string::npos) << check.problem;
    EXPECT_EQ(RunCommand(database.Where(), {"audit", "verify", "--head", headText}), 1);
    EXPECT_EQ(RunCommand(database.Where(), {"audit", "verify"}), c.againstHead ? 0 : 1);
  }
}

TEST_P(StorageTest, InstancesAppendingAtOnceKeepOneChain) {
  constexpr int kPerThread = 15;
  std::vector<std::unique_ptr<Storage>> instances;
  for (int i = 0; i < 3; ++i) instances.push_back(Open());
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kPerThread; ++n) {
        EXPECT_TRUE(instances[i]->Audit({0, 1700000000, "service", "instance " + std::to_string(i), "rollout halt",
                                         "rollout " + std::to_string(n), "", "", "", ""}))
            << instances[i]->LastError();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto entries = db().AuditLog();
  ASSERT_EQ(entries->size(), 3u * kPerThread);
  const AuditCheck check = CheckAuditChain(*entries, *jov_test::TestSecrets());
  EXPECT_TRUE(check.intact) << check.problem;
}

TEST_P(StorageTest, ConsoleLookupsPageSearchAndReadOneDevice) {
  // Accounts, and a record left by an account removed since: both are
  // devices the console finds. "_" and "%" are searched as they are.
  for (const char* serial : {"JOV-A1", "JOV-B2", "JOV-C3", "JOV-D_1"}) {
    ASSERT_TRUE(db().SetAccount(serial, "$argon2id$h")) << db().LastError();
  }
  ASSERT_TRUE(db().RecordCheck("JOV-GONE", 500, "303", 1, 1));
  ASSERT_TRUE(db().RecordCheck("JOV-B2", 1000, "304", 3, 30));
  ASSERT_TRUE(db().RecordReleaseSent("JOV-B2", 1, 1000));
  ASSERT_TRUE(db().RecordReleaseEnd("JOV-B2", 1, 1100, UpdateOutcome::kFailed, "disk full"));
  ASSERT_TRUE(db().RecordReleaseSent("JOV-B2", 2, 2000));

  const struct {
    const char* search;
    std::uint64_t offset, limit;
    std::uint64_t total;
    std::vector<std::string> serials;
  } cases[] = {
      {"", 0, 10, 5, {"JOV-A1", "JOV-B2", "JOV-C3", "JOV-D_1", "JOV-GONE"}},
      {"", 1, 2, 5, {"JOV-B2", "JOV-C3"}},
      {"", 10, 2, 5, {}},
      {"_", 0, 10, 1, {"JOV-D_1"}},
      {"%", 0, 10, 0, {}},
      {"jov-c", 0, 10, 1, {"JOV-C3"}},
      {"gone", 0, 10, 1, {"JOV-GONE"}},
  };
  for (const auto& c : cases) {
    const auto page = db().FindDevices(c.search, c.offset, c.limit);
    ASSERT_TRUE(page.has_value()) << db().LastError();
    EXPECT_EQ(page->total, c.total) << c.search;
    std::vector<std::string> serials;
    for (const DeviceRecord& d : page->devices) serials.push_back(d.serial);
    EXPECT_EQ(serials, c.serials) << "\"" << c.search << "\" from " << c.offset;
  }

  const auto device = db().FindDevice("JOV-B2");
  ASSERT_TRUE(device.has_value() && device->has_value()) << db().LastError();
  EXPECT_EQ((*device)->clientVersion, "304");
  EXPECT_EQ((*device)->release, 2);
  EXPECT_EQ((*device)->outcome, "sent");
  const auto none = db().FindDevice("JOV-NONE");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  const auto updates = db().DeviceUpdates("JOV-B2");
  ASSERT_TRUE(updates.has_value()) << db().LastError();
  ASSERT_EQ(updates->size(), 2u);
  EXPECT_EQ((*updates)[0].releaseId, 2) << "the latest first";
  EXPECT_EQ((*updates)[1].outcome, "failed");
  EXPECT_EQ((*updates)[1].reason, "disk full");
  const auto outcomes = db().OutcomesOverTime(0, 600);
  ASSERT_TRUE(outcomes.has_value()) << db().LastError();
  ASSERT_EQ(outcomes->size(), 1u);
  EXPECT_EQ((*outcomes)[0].start, 600);
  EXPECT_EQ((*outcomes)[0].outcome, "failed");
}

TEST_P(StorageTest, AuditPagesGoBackFromTheNewest) {
  for (int i = 1; i <= 5; ++i) {
    AuditEntry entry;
    entry.at = i;
    entry.actorKind = "operator";
    entry.actor = "alice";
    entry.action = "tag";
    entry.target = "JOV-" + std::to_string(i);
    ASSERT_TRUE(db().Audit(entry)) << db().LastError();
  }
  const auto newest = db().AuditPage(0, 2);
  ASSERT_TRUE(newest.has_value()) << db().LastError();
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ((*newest)[0].id, 5);
  EXPECT_EQ((*newest)[1].id, 4);
  const auto older = db().AuditPage(4, 10);
  ASSERT_TRUE(older.has_value());
  ASSERT_EQ(older->size(), 3u);
  EXPECT_EQ((*older)[0].target, "JOV-3");

  // Forward, as an export reads them: a page after the last one read.
  const struct {
    std::int64_t after;
    std::size_t limit;
    std::vector<std::int64_t> ids;
  } forward[] = {{0, 2, {1, 2}}, {2, 2, {3, 4}}, {4, 2, {5}}, {5, 2, {}}, {0, 10, {1, 2, 3, 4, 5}}};
  for (const auto& page : forward) {
    const auto entries = db().AuditAfter(page.after, page.limit);
    ASSERT_TRUE(entries.has_value()) << db().LastError();
    std::vector<std::int64_t> ids;
    for (const AuditEntry& entry : *entries) ids.push_back(entry.id);
    EXPECT_EQ(ids, page.ids) << "after " << page.after;
  }
}

TEST_P(StorageTest, ValuesAreStoredLiterallyNeverRunAsSql) {
  const std::string values[] = {
      "'",
      "\"",
      "'; DROP TABLE accounts; --",
      "x'); DELETE FROM sessions; --",
      "\\'",
      "%",
      "_",
      "$1 ?1",
      "?",
      "line\nbreak\ttab\rreturn",
      "\x01\x1f\x7f",
      "ü日本🙂",
      "",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(db().SetAccount(value, value + "#")) << db().LastError();
    ASSERT_TRUE(db().SetSetting(value, value + "#"));
    ASSERT_TRUE(db().SaveList(value, value));
    ASSERT_TRUE(db().CreateSession("id" + value, {value, value, value, value, 1000, 1000}, 16)) << db().LastError();
    ASSERT_TRUE(db().CountFailure(ThrottleKind::kSerial, value, 1000, ThrottlePolicyMs{0, 1000, 1000, 60000}));
    ASSERT_TRUE(db().RecordCheck(value, 1000, value, 1, 1));
    ASSERT_TRUE(db().RecordLog({value, value, 1, 1000}));
  }
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(db().AccountHash(value), value + "#");
    EXPECT_EQ(db().Setting(value), value + "#");
    EXPECT_EQ(db().LoadList(value), value);
    const auto session = db().TouchSession("id" + value, 1000, kIdle, kLifetime);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->accountStamp, value);
    EXPECT_EQ(session->logFolder, value);
    EXPECT_EQ(db().LockedUntilMs(ThrottleKind::kSerial, value), 2000);
    const auto logs = db().Logs(value);
    ASSERT_TRUE(logs.has_value());
    ASSERT_EQ(logs->size(), 1u);
    EXPECT_EQ((*logs)[0].path, value);
  }
  const std::size_t count = std::size(values);
  EXPECT_EQ(db().AccountCount(), count);
  EXPECT_EQ(db().SessionCount(), count);
  EXPECT_EQ(db().Devices()->size(), count);
}

TEST_P(StorageTest, AccountsFileIsImported) {
  ASSERT_TRUE(db().SetAccount("JOV-1", "$argon2id$replaced"));
  ASSERT_TRUE(db().SetAccount("JOV-9", "$argon2id$kept"));
  const fs::path file = MakeTempFolder() / "accounts.txt";
  WriteFileBytes(file,
                 "# devices of the bench\n"
                 "JOV-1 $argon2id$v=19$m=65536,t=2,p=1$one\r\n"
                 "\n"
                 "   \t\n"
                 "  JOV-2\t$argon2id$v=19$m=65536,t=2,p=1$two  \n"
                 "jov_3.a $argon2i$v=19$three");
  std::size_t imported = 0;
  std::string error;
  ASSERT_TRUE(ImportAccountsFile(db(), file, imported, error)) << error;
  fs::remove_all(file.parent_path());
  EXPECT_EQ(imported, 3u);
  EXPECT_EQ(db().AccountHash("JOV-1"), "$argon2id$v=19$m=65536,t=2,p=1$one");
  EXPECT_EQ(db().AccountHash("JOV-2"), "$argon2id$v=19$m=65536,t=2,p=1$two");
  EXPECT_EQ(db().AccountHash("jov_3.a"), "$argon2i$v=19$three");
  EXPECT_EQ(db().AccountHash("JOV-9"), "$argon2id$kept");
}

TEST_P(StorageTest, MalformedAccountsFileImportsNothing) {
  struct Case {
    const char* what;
    const char* line;
  };
  const Case cases[] = {
      {"no hash", "JOV-3"},
      {"serial with a slash", "JOV/3 $argon2id$x"},
      {"serial starting with a dot", ".JOV-3 $argon2id$x"},
      {"serial over 64 bytes", "JOV-1234567890123456789012345678901234567890123456789012345678901 $argon2id$x"},
      {"not an Argon2 hash", "JOV-3 $2y$10$bcrypt"},
      {"password in the clear", "JOV-3 hunter22"},
      {"serial listed twice", "JOV-1 $argon2id$again"},
  };
  const fs::path folder = MakeTempFolder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = folder / "accounts.txt";
    WriteFileBytes(file, std::string("JOV-1 $argon2id$one\n# comment\n") + c.line + "\nJOV-4 $argon2id$four\n");
    std::size_t imported = 99;
    std::string error;
    EXPECT_FALSE(ImportAccountsFile(db(), file, imported, error));
    EXPECT_NE(error.find("line 3"), std::string::npos) << error;
    EXPECT_EQ(imported, 0u);
    EXPECT_EQ(db().AccountCount(), 0u);
  }
  fs::remove_all(folder);
}

// PostgreSQL alone: a connection the server dropped is made again.
TEST(StorageOpenTest, PostgresConnectionDroppedByTheServerIsMadeAgain) {
  if (PostgresAdminUrl().empty()) JOV_SKIP_OR_FAIL_IN_CI(MissingPostgresMessage());
  ScratchDatabase database(Backend::kPostgres);
  ASSERT_FALSE(database.Where().empty());
  std::string error;
  auto storage = jov_test::OpenKeyedStorage(database.Where(), error);
  ASSERT_NE(storage, nullptr) << error;
  ASSERT_TRUE(storage->SetAccount("JOV-1", "$argon2id$one"));

  // As a restart of the database server does to every connection.
  ASSERT_TRUE(PostgresExec(database.AdminUrl(),
                           "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                           "WHERE datname = '" +
                               database.Name() + "'"));
  for (int i = 0; i < 100; ++i) {
    PGconn* conn = PQconnectdb(database.AdminUrl().c_str());
    PGresult* left = PQexec(conn, ("SELECT 1 FROM pg_stat_activity WHERE datname = '" + database.Name() + "'").c_str());
    const bool gone = PQntuples(left) == 0;
    PQclear(left);
    PQfinish(conn);
    if (gone) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(storage->AccountHash("JOV-1"), "$argon2id$one") << storage->LastError();
}

TEST(StorageOpenTest, NewSqliteFileIsItsOwnersAlone) {
  const fs::path folder = MakeTempFolder();
  const mode_t previous = umask(022);
  std::string error;
  auto storage = jov_test::OpenKeyedStorage((folder / "state.db").string(), error);
  umask(previous);
  ASSERT_NE(storage, nullptr) << error;
  ASSERT_TRUE(storage->SetAccount("JOV-1", "$argon2id$one"));
  for (const char* name : {"state.db", "state.db-wal"}) {
    struct stat info {};
    ASSERT_EQ(stat((folder / name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
  storage.reset();
  fs::remove_all(folder);
}

TEST(StorageOpenTest, FileThatIsNotItsDatabaseIsRefusedAndLeftAlone) {
  const fs::path folder = MakeTempFolder();
  const fs::path accounts = folder / "accounts.txt";
  WriteFileBytes(accounts, "JOV-1 $argon2id$v=19$m=65536,t=2,p=1$one\n");
  const fs::path foreign = folder / "foreign.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes (text TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  fs::create_directory(folder / "folder");
  struct Case {
    fs::path path;
    std::string says;
  };
  const Case cases[] = {
      {accounts, "jov-update-server import-accounts --from " + accounts.string() + " --database DATABASE"},
      {foreign, "another program"},
      {folder / "folder", "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string before = fs::is_regular_file(c.path) ? ReadFileBytes(c.path) : "";
    std::string error;
    EXPECT_EQ(OpenStorage(c.path.string(), error), nullptr);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    if (fs::is_regular_file(c.path)) {
      EXPECT_EQ(ReadFileBytes(c.path), before);
    }
  }
  EXPECT_FALSE(fs::exists(accounts.string() + "-wal"));
  fs::remove_all(folder);
}

TEST(StorageOpenTest, PostgresErrorsNeverHoldThePassword) {
  // Port 1 of the loopback address: refused at once. libpq repeats some
  // values, or the whole URL, in its messages.
  const char* urls[] = {
      "postgresql://jov:Secr3tPw@127.0.0.1:1/db?connect_timeout=2",
      "postgres://jov:Secr3t%50w@127.0.0.1:1/db?connect_timeout=2",
      "postgresql://jov@127.0.0.1:1/db?password=Secr3tPw&connect_timeout=2",
      "postgresql://jov:Secr3tPw@127.0.0.1:1/db?port=Secr3tPw",
      "postgresql://jov:Secr3tPw@[127.0.0.1:1/db",
      "postgresql://jov:Secr3t%zz@127.0.0.1:1/db",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    std::string error;
    EXPECT_EQ(OpenStorage(url, error), nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("Secr3t"), std::string::npos) << error;
  }
}

// The queries are written once; each back end rewrites only their
// parameters and the insertion order, never a value or any other "?".
TEST(StorageDialectTest, OnlyParametersAndTheInsertionOrderAreRewritten) {
  const sql::Dialect postgres{'$', "made"};
  const sql::Dialect sqlite{'?', "rowid"};
  struct Case {
    const char* written;
    const char* postgres;
    const char* sqlite;
  };
  const Case cases[] = {
      {"WHERE a = ?1 AND b = ?12", "WHERE a = $1 AND b = $12", "WHERE a = ?1 AND b = ?12"},
      {"ORDER BY created DESC, {insertion_order} DESC LIMIT ?2", "ORDER BY created DESC, made DESC LIMIT $2",
       "ORDER BY created DESC, rowid DESC LIMIT ?2"},
      {"SELECT '?', ? FROM t", "SELECT '?', ? FROM t", "SELECT '?', ? FROM t"},
      {"{insertion_order", "{insertion_order", "{insertion_order"},
      {"?", "?", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(sql::InDialect(c.written, postgres), c.postgres);
    EXPECT_EQ(sql::InDialect(c.written, sqlite), c.sqlite);
  }
}

// The schema's history. A migration that has landed is never edited: its
// text's digest is kept here when it lands, and a database made by each
// earlier version (schema_history/VERSION.BACKEND.sql, with a row in every
// table) must open with today's server, which upgrades it.
struct LandedMigration {
  int version;
  const char* sqliteSha256;
  const char* postgresSha256;
};
constexpr LandedMigration kLandedMigrations[] = {
    {1, "8ae6425dcc22bfb424918143670a875f369728b3b3c0b8e73ac97f10ee099902", "f4efc80a35b25b9ab3723abbd2fd04d09c55bdaec0226bd042b0ac7e2c79eee3"},
    {2, "71f1c0d0a5456e8bff9a8a2fd3755ad430a7412b3ad8ab38269001b03fc911ad",
     "23e96a5675098b77eb29e2955c0e3bc0cd6e5515cbf12bc5820dffae3411ebb5"},
    {3, "4e714035d33084b1ac50255cb3568e2d5b97e12e33eb0e609acc9fa49d9dd73e",
     "81c582da5a15b47646db34c132d7dd77473994297e420f58600c73893520f78b"},
    {4, "125103e5672cb15cbd8bae19380f14f0bc8bd32f8c96f7631a18a043d479f4e7",
     "7cb314c6e8b524127997fc590af593a8a1660f61676ec2d3423a87420bad9755"},
    {5, "6ce538225fad42d779b4a6f3cc1832e16a969e035408008171b8111a81977d91",
     "2dad7ac900c57b1747254b700486bb0e5eafc1a91f1ad5ca1215b3d197cd322d"},
    {6, "4dc203bddfb2ac382e7822b27ce992e6e19d358bc21659a52c0d11f293f286e9",
     "d40025484bcb2535d14b5de644d6121099e819432e4dc2ac27cf4345cd37af95"},
    {7, "ed0530a35e52a75c3a555e8ebc54d38d3a507c67de641bb8fdc317f04a57c007",
     "ba0c4e288b6aa6c63d57709d070b43055b3b7baa40bf1bed88074f1c1fd6d883"},
};

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string hex;
  for (const unsigned char byte : digest) {
    hex += "0123456789abcdef"[byte >> 4];
    hex += "0123456789abcdef"[byte & 15];
  }
  return hex;
}

TEST(SchemaHistoryTest, LandedMigrationsAreNeverEdited) {
  const auto migrations = schema::Migrations();
  ASSERT_EQ(migrations.size(), std::size(kLandedMigrations))
      << "a new migration lands with its digests in kLandedMigrations and a database of the version before it "
         "in tests/server/storage/schema_history";
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    SCOPED_TRACE("migration " + std::to_string(migrations[i].version));
    EXPECT_EQ(migrations[i].version, kLandedMigrations[i].version);
    EXPECT_EQ(Sha256Hex(migrations[i].sqlite), kLandedMigrations[i].sqliteSha256);
    EXPECT_EQ(Sha256Hex(migrations[i].postgres), kLandedMigrations[i].postgresSha256);
  }
}

class SchemaUpgradeTest : public testing::TestWithParam<Backend> {};

INSTANTIATE_TEST_SUITE_P(Backends, SchemaUpgradeTest, testing::Values(Backend::kSqlite, Backend::kPostgres),
                         BackendName);

TEST_P(SchemaUpgradeTest, EveryEarlierVersionsDatabaseOpensWithItsRows) {
  if (GetParam() == Backend::kPostgres && PostgresAdminUrl().empty()) JOV_SKIP_OR_FAIL_IN_CI(MissingPostgresMessage());
  const std::string backend = GetParam() == Backend::kSqlite ? "sqlite" : "postgresql";
  for (const LandedMigration& landed : kLandedMigrations) {
    if (landed.version == schema::LatestVersion()) continue;  // a database of today's version is made fresh
    const fs::path fixture =
        fs::path(JOV_SCHEMA_HISTORY_DIR) / (std::to_string(landed.version) + "." + backend + ".sql");
    SCOPED_TRACE(fixture.string());
    ASSERT_TRUE(fs::exists(fixture)) << "every earlier version keeps a database of its own";
    ScratchDatabase database(GetParam());
    ASSERT_FALSE(database.Where().empty());
    ASSERT_TRUE(database.Exec(ReadFileBytes(fixture)));

    std::string error;
    std::unique_ptr<Storage> storage = jov_test::OpenKeyedStorage(database.Where(), error);
    ASSERT_NE(storage, nullptr) << error;
    EXPECT_EQ(QueryInteger(GetParam(), database.Where(), "SELECT version FROM schema_version WHERE id = 1"),
              schema::LatestVersion());

    // The rows every version since the first has held, read as today's
    // server reads them.
    EXPECT_EQ(storage->AccountHash("JOV-V1"), "$argon2id$v1-account");
    // The one admin password became the operator "admin" (version 4),
    // who still opens the status page.
    EXPECT_EQ(storage->Setting(kAdminPasswordSetting), "");
    const auto admin = storage->FindOperator("admin");
    ASSERT_TRUE(admin.has_value() && admin->has_value()) << storage->LastError();
    EXPECT_EQ((*admin)->role, "operator");
    if (landed.version >= 3) {
      EXPECT_EQ(Accounts(*storage).VerifyOperator("admin", "v3-admin-password"), LoginCheck::kGood);
    } else {
      EXPECT_EQ((*admin)->hash, "$argon2id$v1-admin");
    }
    EXPECT_EQ(storage->LoadList("list-v1"), "list-v1");
    const std::optional<StoredSession> session = storage->TouchSession("session-v1", 1700000100, 3600, 86400);
    ASSERT_TRUE(session.has_value()) << storage->LastError();
    EXPECT_EQ(session->serial, "JOV-V1");
    EXPECT_EQ(session->listKey, "list-v1");
    EXPECT_EQ(session->logFolder, std::optional<std::string>("day1"));
    EXPECT_EQ(storage->LockedUntilMs(ThrottleKind::kSerial, "JOV-V1"), 1700000200000);
    const auto devices = storage->Devices();
    ASSERT_TRUE(devices.has_value() && devices->size() == 1);
    EXPECT_EQ(devices->front().firstCheck, 1690000000);
    EXPECT_EQ(devices->front().bytesSent, 250u);
    EXPECT_TRUE(devices->front().updateEnded);
    EXPECT_EQ(devices->front().logsReceived, 1u);
    const auto logs = storage->Logs("JOV-V1");
    ASSERT_TRUE(logs.has_value() && logs->size() == 1);
    EXPECT_EQ(logs->front().path, "day1/same.log");
    const auto checkIns = storage->CheckIns(0, 1000000000);
    ASSERT_TRUE(checkIns.has_value() && checkIns->size() == 1);

    // What the upgraded database takes next: the same log is not indexed
    // twice, a new one is.
    EXPECT_TRUE(storage->RecordLog({"JOV-V1", "day1/same.log", 11, 1700000070}));
    EXPECT_TRUE(storage->RecordLog({"JOV-V1", "day1/other.log", 5, 1700000080}));
    EXPECT_EQ(storage->Logs("JOV-V1")->size(), 2u);
    EXPECT_EQ(storage->Devices()->front().logsReceived, 2u);
    // Where devices log in from (version 2): what a version 2 database
    // held stays; an upgrade from before starts empty.
    EXPECT_EQ(storage->LoggedInFrom("JOV-V1", "192.0.2.7", 0), landed.version >= 2);
    EXPECT_EQ(storage->LoggedInFrom("JOV-V1", "192.0.2.1", 0), false);
    EXPECT_TRUE(storage->RememberLogin("JOV-V1", "192.0.2.1", 1700000300000));
    EXPECT_EQ(storage->LoggedInFrom("JOV-V1", "192.0.2.1", 1700000000000), true);
    // Releases and groups (version 3): what a version 3 database held
    // stays; an upgrade from before starts empty. Either takes the next.
    const std::size_t releases = landed.version >= 3 ? 1 : 0;
    EXPECT_EQ(storage->Releases()->size(), releases);
    if (landed.version >= 3) {
      EXPECT_EQ(storage->PlacementOf("JOV-V1")->pinnedRelease, 1);
      EXPECT_EQ(storage->Rollouts()->front().state, "done");
      EXPECT_EQ(storage->ReleaseFiles(1)->front().path, "a.bin");
    }
    ReleaseRecord release{0, "first", "", 1700000400, 1, 5};
    EXPECT_EQ(storage->CreateRelease(release, {{"a.bin", 5, std::string(16, 'x'), false, std::string(64, 'a')}}),
              static_cast<std::int64_t>(releases) + 1);
    EXPECT_TRUE(storage->SetGroup({"default", 0, "", 1}));
    EXPECT_EQ(storage->PlacementOf("JOV-V1")->groups.size(), 1u);
    // The audit log (version 4): its entries, chained by SHA-256 alone,
    // are anchored once by an entry made with the audit key and stay
    // verifiable; an upgrade from before starts empty. Either chains the
    // next entry under the key.
    std::string anchorError;
    ASSERT_TRUE(storage->AnchorAuditKey(anchorError)) << anchorError;
    ASSERT_TRUE(storage->AnchorAuditKey(anchorError)) << "anchored once: " << anchorError;
    const std::size_t unkeyed = landed.version >= 4 ? 3 : 0;
    ASSERT_EQ(storage->AuditLog()->size(), unkeyed == 0 ? 0 : unkeyed + 1);
    if (unkeyed > 0) {
      EXPECT_EQ(storage->AuditLog()->back().action, "audit key");
      EXPECT_EQ(storage->AuditLog()->back().before, "entries without a key");
    }
    EXPECT_TRUE(storage->Audit({0, 1700000700, "command line", "maker", "group set", "default", "", "", "", ""}));
    const AuditCheck chain = CheckAuditChain(*storage->AuditLog(), *jov_test::TestSecrets());
    EXPECT_TRUE(chain.intact) << chain.problem;
    // The console's key left the database (version 5).
    EXPECT_EQ(storage->Setting("console_key"), "");
    // Signed releases (version 6): what a version 6 database signed stays;
    // before, nothing is signed yet and a release of before gets its
    // document made when it is asked for. Either takes signatures.
    const bool signedBefore = landed.version >= 6;
    EXPECT_EQ(storage->RootDocuments()->size(), signedBefore ? 1u : 0u);
    EXPECT_EQ(storage->NewestFreshness()->has_value(), signedBefore);
    if (landed.version >= 3) {
      EXPECT_EQ(storage->ReleaseDocument(1)->has_value(), signedBefore);
      EXPECT_EQ(storage->SetReleaseDocument(1, "body of release 1\n", 1800000000), !signedBefore);
      EXPECT_EQ(storage->AddReleaseSignatures(1, {{"k1", std::string(128, 'a')}}), 1u);
      EXPECT_EQ((*storage->ReleaseDocument(1))->signatures.size(), signedBefore ? 2u : 1u);
    }
    // History that ends (version 7): nothing is removed until the maker
    // sets a policy; a rollout over before the upgrade counts as ended at
    // it, and every release as in use until then, so none of their
    // history goes before a whole term has passed since.
    EXPECT_EQ(storage->ReadRetentionPolicy(), std::make_optional(RetentionPolicy{}));
    EXPECT_EQ(storage->RetentionRun()->day, 0);
    EXPECT_EQ(storage->CurrentAuditCut(), std::make_optional(std::optional<AuditCut>()));
    if (landed.version >= 3) {
      const std::int64_t upgraded = std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
      EXPECT_GE(storage->Rollouts()->front().ended, upgraded - 60);
      EXPECT_GE(storage->Releases()->front().lastUsed, upgraded - 60);
      EXPECT_EQ(storage->Releases()->front().retired, 0);
      // Release 2, made above at its own time and never used, is retired.
      EXPECT_EQ(storage->RetireReleasesUnusedSince(upgraded - 60, upgraded),
                std::make_optional(std::vector<std::int64_t>{2}));
    }
    if (unkeyed > 0) {
      // An update no end request answered keeps its deadline's start.
      EXPECT_EQ(QueryInteger(GetParam(), database.Where(),
                             "SELECT waiting_since FROM update_outcomes WHERE serial = 'JOV-V2'"),
                1700000900);
      // An entry of before the key edited, and the plain digests after it
      // made again: the anchor, which covers the last of them, shows it.
      std::vector<AuditEntry> entries = *storage->AuditLog();
      entries[1].target = "JOV-X";
      entries[1].digest = AuditDigest(entries[1], nullptr);
      entries[2].prevDigest = entries[1].digest;
      entries[2].digest = AuditDigest(entries[2], nullptr);
      ASSERT_TRUE(database.Exec("UPDATE audit_log SET target = 'JOV-X', digest = '" + entries[1].digest +
                                "' WHERE id = 2; UPDATE audit_log SET prev_digest = '" + entries[2].prevDigest +
                                "', digest = '" + entries[2].digest + "' WHERE id = 3"));
      const AuditCheck edited = CheckAuditChain(*storage->AuditLog(), *jov_test::TestSecrets());
      EXPECT_FALSE(edited.intact);
      EXPECT_EQ(edited.entry, 4) << edited.problem;
    }
  }
}

// What a device checks a release against: root documents once per
// version and in version order; a release's document made once, with the
// first signature of each key; which releases are in use; freshness
// documents once per version whichever instance makes it, a few kept.
TEST_P(StorageTest, SignedDocumentsAreKeptOncePerVersionAndKey) {
  EXPECT_EQ(db().AddRootDocument(1, "root 1\n", 100), true) << db().LastError();
  EXPECT_EQ(db().AddRootDocument(3, "root 3\n", 100), true);
  EXPECT_EQ(db().AddRootDocument(1, "another root 1\n", 200), false);
  EXPECT_EQ(db().AddRootDocument(2, "root 2 \xc3\xa9\n", 100), true);
  EXPECT_EQ(db().RootDocuments(),
            (std::optional<std::vector<std::string>>({"root 1\n", "root 2 \xc3\xa9\n", "root 3\n"})));

  const ReleaseFile file{"a", 1, std::string(16, 'a'), false, std::string(64, 'a')};
  std::int64_t numbered = 0;
  ASSERT_EQ(db().CreateRelease({0, "signed", "", 1000, 0, 1}, {file}, nullptr,
                               [&](std::int64_t number) {
                                 numbered = number;
                                 return StoredReleaseDocument{"release " + std::to_string(number) + "\n", 5000, {}};
                               }),
            1)
      << db().LastError();
  EXPECT_EQ(numbered, 1);
  const auto made = db().ReleaseDocument(1);
  ASSERT_TRUE(made.has_value() && made->has_value()) << db().LastError();
  EXPECT_EQ((*made)->body, "release 1\n");
  EXPECT_EQ((*made)->expires, 5000);
  EXPECT_EQ(db().SetReleaseDocument(1, "another body\n", 6000), false);
  EXPECT_EQ((*db().ReleaseDocument(1))->body, "release 1\n");
  // A release of before has none until it is made.
  ASSERT_EQ(db().CreateRelease({0, "unsigned", "", 1000, 0, 1}, {file}), 2);
  EXPECT_FALSE(db().ReleaseDocument(2)->has_value());
  EXPECT_EQ(db().SetReleaseDocument(2, "release 2\n", 7000), true);

  const std::string first(128, '1'), second(128, '2'), other(128, 'f');
  EXPECT_EQ(db().AddReleaseSignatures(1, {{"key-b", second}, {"key-a", first}}), 2u);
  EXPECT_EQ(db().AddReleaseSignatures(1, {{"key-a", other}, {"key-c", other}}), 1u);
  EXPECT_EQ((*db().ReleaseDocument(1))->signatures,
            (std::vector<StoredSignature>{{"key-a", first}, {"key-b", second}, {"key-c", other}}));
  EXPECT_TRUE((*db().ReleaseDocument(2))->signatures.empty());
  // Without the bodies: each document's expiry and the keys that signed it.
  EXPECT_EQ(db().ReleaseDocumentHeads(), (std::optional<std::vector<ReleaseDocumentHead>>(
                                             {{1, 5000, {"key-a", "key-b", "key-c"}}, {2, 7000, {}}})));

  // In use: the groups', a rollout's both, the pins'; not a release only
  // a rollout that is over names, nor one nothing names.
  for (const char* name : {"r3", "r4", "r5", "r6"}) ASSERT_TRUE(db().CreateRelease({0, name, "", 1000, 0, 1}, {file}));
  ASSERT_TRUE(db().SetGroup({"default", 0, "", 1}));
  ASSERT_TRUE(db().SetGroup({"idle", 5, "model=X", std::nullopt}));
  ASSERT_TRUE(db().PinDevice("JOV-1", 4));
  RolloutRecord rollout;
  rollout.group = "default";
  rollout.releaseId = 3;
  rollout.previousReleaseId = 1;
  rollout.waves = "100%";
  rollout.state = "running";
  ASSERT_EQ(db().CreateRollout(rollout, {}), 1);
  rollout.group = "idle";
  rollout.releaseId = 6;
  rollout.previousReleaseId = 5;
  rollout.state = "aborted";
  ASSERT_EQ(db().CreateRollout(rollout, {}), 2);
  EXPECT_EQ(db().ReleasesInUse(), (std::optional<std::vector<std::int64_t>>({1, 3, 4})));

  // Two instances make version 1 at once: one stores it, the other finds
  // it made and reads it.
  EXPECT_EQ(db().NewestFreshness(), std::make_optional(std::optional<StoredFreshness>()));
  auto other_instance = Open();
  std::optional<bool> added[2];
  std::thread racing([&] { added[1] = other_instance->AddFreshness({1, "freshness from two\n", 900, 100}, 3); });
  added[0] = db().AddFreshness({1, "freshness from one\n", 900, 100}, 3);
  racing.join();
  ASSERT_TRUE(added[0].has_value() && added[1].has_value()) << db().LastError() << other_instance->LastError();
  EXPECT_NE(*added[0], *added[1]);
  const auto newest = db().NewestFreshness();
  ASSERT_TRUE(newest.has_value() && newest->has_value());
  EXPECT_EQ((*newest)->document, *added[0] ? "freshness from one\n" : "freshness from two\n");
  for (std::int64_t version = 2; version <= 6; ++version) {
    ASSERT_EQ(db().AddFreshness({version, "freshness " + std::to_string(version) + "\n", 900 + version, 100 + version}, 3),
              true);
  }
  EXPECT_EQ((*db().NewestFreshness())->version, 6);
  EXPECT_EQ((*db().NewestFreshness())->expires, 906);
  EXPECT_EQ((*db().NewestFreshness())->made, 106);
  EXPECT_EQ(QueryInteger(GetParam(), database_->Where(), "SELECT count(*) FROM freshness_documents"), 3);
  EXPECT_EQ(QueryInteger(GetParam(), database_->Where(), "SELECT min(version) FROM freshness_documents"), 4);
}

}  // namespace
