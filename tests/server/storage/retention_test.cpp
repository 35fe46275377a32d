// Retention on both back ends and real folders: each kind of history goes
// just past its term and not before, in batches, by one holder at a time;
// what is kept reads as it did; the audit log verifies across its cut and
// its archive on its own, and tampering with either is seen.
#include "server/history/retention_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/commands/command_line.h"
#include "server/commands/operator_commands.h"
#include "server/common/clock.h"
#include "server/history/audit_archive.h"
#include "server/history/retention_keeper.h"
#include "server/storage/audit_chain.h"
#include "../keyed_storage.h"
#include "scratch_database.h"
#include "support/server_clock_testing.h"
#include "support/skip_in_ci.h"
#include "support/temp_card.h"

namespace {

using namespace jov_server;
using namespace storage_testing;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

constexpr std::int64_t kDay = 86400;
// How far each "just older" and "just newer" lies from its term.
constexpr std::int64_t kMargin = 600;

std::string Key(char digit) { return std::string(64, digit); }

class RetentionTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kPostgres && PostgresAdminUrl().empty()) JOV_SKIP_OR_FAIL_IN_CI(MissingPostgresMessage());
    database_ = std::make_unique<ScratchDatabase>(GetParam());
    ASSERT_FALSE(database_->Where().empty());
    storage_ = Open();
    ASSERT_NE(storage_, nullptr);
    folder_ = MakeTempFolder();
    fs::create_directories(Logs());
  }
  void TearDown() override {
    storage_.reset();
    database_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::unique_ptr<Storage> Open() {
    std::string error;
    auto storage = jov_test::OpenKeyedStorage(database_->Where(), error);
    EXPECT_NE(storage, nullptr) << error;
    return storage;
  }
  Storage& db() { return *storage_; }
  fs::path Logs() const { return folder_ / "logs"; }
  fs::path Store() const { return folder_ / "store"; }
  fs::path Archive() const { return folder_ / "archive"; }

  RetentionReport Run(RetentionLimits limits = {10, std::chrono::milliseconds(0), 600},
                      const RetentionPause& pause = [](std::chrono::milliseconds) { return true; }) {
    RetentionPlaces places{Logs(), Store()};
    return ApplyRetention(db(), *jov_test::TestSecrets(), places, "test holder", {"service", "retention"}, true, limits,
                          pause);
  }

  std::int64_t Release(const std::string& name, const std::vector<std::string>& keys, std::int64_t created) {
    std::vector<ReleaseFile> files;
    for (const std::string& key : keys) {
      files.push_back({name + "-" + key.substr(0, 1), 1, std::string(16, 'x'), false, key});
      WriteFileBytes(Store() / key.substr(0, 2) / key, "x");
    }
    const auto id = db().CreateRelease({0, name, "", created, files.size(), files.size()}, files, nullptr,
                                       [&](std::int64_t number) {
                                         return StoredReleaseDocument{"release " + std::to_string(number), 1 << 30, {}};
                                       });
    EXPECT_TRUE(id.has_value()) << db().LastError();
    return id.value_or(0);
  }

  // A rollout of `group` to `release`, with `devices` in its one wave,
  // over at `ended` (none: still running).
  std::int64_t Rollout(const std::string& group, std::int64_t release, const std::vector<std::string>& devices,
                       std::optional<std::int64_t> ended) {
    EXPECT_TRUE(db().SetGroup({group, 50, "model=" + group, std::nullopt})) << db().LastError();
    RolloutRecord rollout;
    rollout.group = group;
    rollout.releaseId = release;
    rollout.waves = "100%";
    rollout.state = "running";
    std::vector<std::pair<std::string, std::int64_t>> waves;
    for (const std::string& serial : devices) waves.emplace_back(serial, 0);
    const auto id = db().CreateRollout(rollout, waves);
    EXPECT_TRUE(id.has_value()) << db().LastError();
    if (ended && id) {
      RolloutRecord done = rollout;
      done.id = *id;
      done.state = "done";
      done.ended = *ended;
      EXPECT_EQ(db().UpdateRollout(done, "running", 0), true) << db().LastError();
    }
    return id.value_or(0);
  }

  void Outcome(const std::string& serial, std::int64_t release, std::int64_t sent, std::int64_t ended) {
    ASSERT_TRUE(db().RecordReleaseSent(serial, release, sent)) << db().LastError();
    ASSERT_TRUE(db().RecordReleaseEnd(serial, release, ended, UpdateOutcome::kSucceeded, ""));
  }

  std::set<std::int64_t> OutcomeReleases(const std::string& serial) {
    std::set<std::int64_t> releases;
    const auto updates = db().DeviceUpdates(serial);
    EXPECT_TRUE(updates.has_value()) << db().LastError();
    for (const DeviceUpdate& update : updates.value_or(std::vector<DeviceUpdate>{})) releases.insert(update.releaseId);
    return releases;
  }

  long long Count(const std::string& sql) { return QueryInteger(GetParam(), database_->Where(), sql.c_str()).value_or(-1); }

  // The command as the executable runs it: its exit status and output.
  std::pair<int, std::string> Command(std::vector<std::string> args) {
    CommandLine commandLine;
    std::string error;
    if (!ParseCommandLine(args, commandLine, error)) return {-1, error};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = commandLine.auditArchives.empty() ? RunOperatorCommand(db(), commandLine)
                                                         : VerifyAuditArchives(commandLine);
    std::string out = testing::internal::GetCapturedStdout();
    out += testing::internal::GetCapturedStderr();
    return {status, out};
  }

  // Entries made at `at`, numbered in turn.
  void Entries(int count, std::int64_t at) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(db().Audit({0, at, "command line", "maker", "tag", "JOV-" + std::to_string(i), "", "", "", ""}))
          << db().LastError();
    }
  }

  std::unique_ptr<ScratchDatabase> database_;
  std::unique_ptr<Storage> storage_;
  fs::path folder_;
};

INSTANTIATE_TEST_SUITE_P(Backends, RetentionTest, testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

// A maker's year and more: every kind has a row just older than its term,
// which goes, and one just newer, which stays, beside what stays whatever
// its age (a device's latest outcome, a running rollout's, a release in
// use, a content a kept release lists, the newest audit entry).
TEST_P(RetentionTest, EachKindGoesJustPastItsTermAndNotBefore) {
  server_clock_testing::MovedClock clock;
  const std::int64_t made = UnixSeconds();
  // Releases, last in use as they leave use: "left" now, "pinned" two
  // hours later; "never" made long ago and never used; "current" in use.
  const std::int64_t left = Release("left", {Key('a'), Key('b')}, made);
  const std::int64_t pinned = Release("pinned", {Key('c')}, made);
  const std::int64_t never = Release("never", {Key('d')}, made - 500 * kDay);
  const std::int64_t current = Release("current", {Key('a')}, made);
  ASSERT_TRUE(db().SetGroup({"default", 0, "", left}));
  ASSERT_TRUE(db().SetGroup({"default", 0, "", current}));
  clock.Advance(std::chrono::hours(2));
  ASSERT_TRUE(db().PinDevice("JOV-P", pinned));
  ASSERT_TRUE(db().PinDevice("JOV-P", std::nullopt));
  clock.Advance(std::chrono::hours(400 * 24 - 1));
  const std::int64_t now = UnixSeconds();
  ASSERT_TRUE(db().SetRetentionPolicy({730, 400, 400, 730, Archive().string()}));

  // Logs: just older and just newer than 730 days, and a row naming a
  // path no log can have.
  const std::int64_t logCut = now - 730 * kDay;
  ASSERT_TRUE(db().RecordLog({"JOV-L", "old/a.log", 3, logCut - kMargin}));
  ASSERT_TRUE(db().RecordLog({"JOV-L", "young/b.log", 3, logCut + kMargin}));
  ASSERT_TRUE(db().RecordLog({"JOV-L", "../escape.log", 3, logCut - kMargin}));
  WriteFileBytes(Logs() / "JOV-L/old/a.log", "old");
  WriteFileBytes(Logs() / "JOV-L/young/b.log", "new");
  WriteFileBytes(Logs() / "escape.log", "not a device's");

  // Outcomes and memberships, 400 days: rollouts that ended just before
  // and just after the term, one running.
  const std::int64_t cut = now - 400 * kDay;
  const std::int64_t early = Release("early", {Key('a')}, made);
  const std::int64_t late = Release("late", {Key('a')}, made);
  const std::int64_t rolling = Release("rolling", {Key('a')}, made);
  const std::int64_t endedEarly = Rollout("ga", early, {"JOV-1", "JOV-2"}, cut - kMargin);
  const std::int64_t endedLate = Rollout("gb", late, {"JOV-3"}, cut + kMargin);
  const std::int64_t running = Rollout("gc", rolling, {"JOV-4"}, std::nullopt);
  Outcome("JOV-1", early, cut - 2 * kMargin, cut - kMargin);     // goes
  Outcome("JOV-2", early, cut - 2 * kMargin, cut - kMargin);     // the device's latest: stays
  Outcome("JOV-3", late, cut - 2 * kMargin, cut - kMargin);      // its rollout ended since: stays
  Outcome("JOV-4", rolling, cut - 2 * kMargin, cut - kMargin);   // its rollout runs: stays
  Outcome("JOV-5", pinned, cut - 2 * kMargin, cut - kMargin);    // no rollout: goes
  Outcome("JOV-6", pinned, cut - 2 * kMargin, cut + kMargin);    // ended just after the term: stays
  for (const char* serial : {"JOV-1", "JOV-3", "JOV-4", "JOV-5", "JOV-6"}) Outcome(serial, current, now - 60, now - 30);

  // Audit entries: three just older than 730 days, one just newer.
  const std::int64_t auditCut = now - 730 * kDay;
  Entries(3, auditCut - kMargin);
  Entries(1, auditCut + kMargin);

  // What the pages show of what stays.
  const auto figures = db().Figures();
  const auto devices = db().Devices();
  const auto runningRollout = db().Rollouts()->at(static_cast<std::size_t>(running - 1));
  const auto waves = db().RolloutCounts(runningRollout, now);
  const auto updates = db().DeviceUpdates("JOV-4");
  ASSERT_TRUE(figures && devices && waves && updates);

  const RetentionReport report = Run();
  EXPECT_EQ(report.status, RetentionReport::Status::kDone);
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_NE(report.notes.front().find("JOV-L/../escape.log, which is no log's path"), std::string::npos)
      << report.notes.front();
  EXPECT_EQ(report.removed, (RetentionCounts{2, 2, 2, 2, 2, 3}));

  // Logs: the row and the file of the old one, and its folder; the young
  // one and the file outside every device's folder stay.
  const auto logs = db().Logs("JOV-L");
  ASSERT_TRUE(logs && logs->size() == 1);
  EXPECT_EQ(logs->front().path, "young/b.log");
  EXPECT_FALSE(fs::exists(Logs() / "JOV-L/old"));
  EXPECT_TRUE(fs::exists(Logs() / "JOV-L/young/b.log"));
  EXPECT_TRUE(fs::exists(Logs() / "escape.log"));

  // Outcomes and memberships.
  EXPECT_EQ(OutcomeReleases("JOV-1"), std::set<std::int64_t>{current});
  EXPECT_EQ(OutcomeReleases("JOV-2"), std::set<std::int64_t>{early});
  EXPECT_EQ(OutcomeReleases("JOV-3"), (std::set<std::int64_t>{late, current}));
  EXPECT_EQ(OutcomeReleases("JOV-4"), (std::set<std::int64_t>{rolling, current}));
  EXPECT_EQ(OutcomeReleases("JOV-5"), std::set<std::int64_t>{current});
  EXPECT_EQ(OutcomeReleases("JOV-6"), (std::set<std::int64_t>{pinned, current}));
  const auto members = [&](std::int64_t rollout) {
    return Count("SELECT count(*) FROM rollout_devices WHERE rollout_id = " + std::to_string(rollout));
  };
  EXPECT_EQ(members(endedEarly), 0);
  EXPECT_EQ(members(endedLate), 1);
  EXPECT_EQ(members(running), 1);

  // Releases: "left" and "never" retired, their lists and documents gone,
  // their numbers and names kept; never given again.
  const auto releases = db().Releases();
  ASSERT_TRUE(releases.has_value());
  for (const ReleaseRecord& release : *releases) {
    SCOPED_TRACE(release.name);
    const bool retired = release.id == left || release.id == never;
    EXPECT_EQ(release.retired != 0, retired);
    EXPECT_EQ(db().ReleaseFiles(release.id)->empty(), retired);
    EXPECT_EQ(db().ReleaseDocument(release.id)->has_value(), !retired);
  }
  EXPECT_FALSE(db().PinDevice("JOV-P", left));
  EXPECT_NE(db().LastError().find("retired"), std::string::npos) << db().LastError();
  EXPECT_FALSE(db().SetGroup({"default", 0, "", never}));
  // The store keeps what a kept release lists (also "left"'s shared one).
  for (const auto& [key, kept] : {std::pair{Key('a'), true}, std::pair{Key('b'), false}, std::pair{Key('c'), true},
                                  std::pair{Key('d'), false}}) {
    EXPECT_EQ(fs::exists(Store() / key.substr(0, 2) / key), kept) << key;
  }

  // The audit log: entries 1 to 3 archived, then cut; the one just newer
  // and the run's own entry after it stay.
  const auto entries = db().AuditLog();
  ASSERT_TRUE(entries && entries->size() == 2);
  EXPECT_EQ(entries->front().id, 4);
  EXPECT_EQ(entries->back().action, "retention run");
  EXPECT_NE(entries->back().after.find(RetentionCountsText(report.removed)), std::string::npos);
  EXPECT_EQ(report.archive, (Archive() / "audit-1-3.jsonl").string());
  EXPECT_EQ((*db().CurrentAuditCut())->head.count, 3);

  // What the pages show of what stays reads as before.
  EXPECT_EQ(db().Figures()->lastRelease, figures->lastRelease);
  EXPECT_EQ(db().Figures()->rolloutStates, figures->rolloutStates);
  EXPECT_EQ(db().Figures()->devices, figures->devices);
  const auto devicesAfter = db().Devices();
  ASSERT_EQ(devicesAfter->size(), devices->size());
  for (std::size_t i = 0; i < devices->size(); ++i) {
    SCOPED_TRACE(devices->at(i).serial);
    EXPECT_EQ(devicesAfter->at(i).release, devices->at(i).release);
    EXPECT_EQ(devicesAfter->at(i).outcome, devices->at(i).outcome);
    EXPECT_EQ(devicesAfter->at(i).rolloutWave, devices->at(i).rolloutWave);
    EXPECT_EQ(devicesAfter->at(i).logsReceived, devices->at(i).logsReceived);
  }
  const auto wavesAfter = db().RolloutCounts(runningRollout, now);
  ASSERT_EQ(wavesAfter->size(), waves->size());
  EXPECT_EQ(wavesAfter->front().devices, waves->front().devices);
  EXPECT_EQ(wavesAfter->front().succeeded, waves->front().succeeded);
  EXPECT_EQ(db().DeviceUpdates("JOV-4")->size(), updates->size());

  // Run again: nothing more goes; the totals hold both runs.
  EXPECT_EQ(Run().removed, RetentionCounts{});
  EXPECT_EQ(db().RetentionRun()->totals, report.removed);
  EXPECT_GT(db().Figures()->retentionFinished, 0);
}

// More rows of each kind than a batch: every one goes, a batch at a time
// with a pause between; a run whose lease another instance takes stops at
// the next batch.
TEST_P(RetentionTest, BatchesTakeEverythingAndStopWhenTheRunIsTakenOver) {
  const std::int64_t now = UnixSeconds();
  const std::int64_t old = now - 20 * kDay;
  ASSERT_TRUE(db().SetRetentionPolicy({10, 10, 10, 10, Archive().string()}));
  const std::int64_t current = Release("current", {Key('a')}, now);
  const std::int64_t gone = Release("gone", {Key('b'), Key('c'), Key('d'), Key('e'), Key('f')}, old);
  ASSERT_TRUE(db().SetGroup({"default", 0, "", current}));
  std::vector<std::string> serials;
  for (int i = 0; i < 5; ++i) {
    const std::string serial = "JOV-" + std::to_string(i);
    serials.push_back(serial);
    ASSERT_TRUE(db().RecordLog({serial, "day/" + std::to_string(i) + ".log", 1, old}));
    WriteFileBytes(Logs() / serial / "day" / (std::to_string(i) + ".log"), "x");
  }
  const std::int64_t done = Rollout("ga", current, serials, old);
  for (const std::string& serial : serials) {
    Outcome(serial, gone, old, old);
    Outcome(serial, current, now, now);
  }
  Entries(5, old);
  Entries(1, now);

  // No least pause: each batch rests four times as long as it took (in
  // whole milliseconds, at least one), as the test sees it from the end of
  // one pause to the next.
  int pauses = 0;
  const RetentionLimits limits{2, std::chrono::milliseconds(0), 600, 4};
  auto rested = std::chrono::steady_clock::now();
  const RetentionReport report = Run(limits, [&](std::chrono::milliseconds pause) {
    const auto worked = std::chrono::steady_clock::now() - rested;
    EXPECT_GE(pause, std::chrono::milliseconds(1));
    EXPECT_LE(pause, std::chrono::ceil<std::chrono::milliseconds>(worked * 4));
    ++pauses;
    rested = std::chrono::steady_clock::now();
    return true;
  });
  EXPECT_EQ(report.status, RetentionReport::Status::kDone) << (report.notes.empty() ? "" : report.notes.front());
  EXPECT_EQ(report.removed, (RetentionCounts{5, 5, 5, 1, 5, 5}));
  // Five rows of a kind are three batches, two pauses between them (logs,
  // memberships, the retired release's list, the audit log's cut); the
  // outcomes are walked a page of the table at a time: ten rows, five
  // full pages.
  EXPECT_EQ(pauses, 2 * 4 + 5);
  EXPECT_EQ(Count("SELECT count(*) FROM logs"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM rollout_devices WHERE rollout_id = " + std::to_string(done)), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM release_files WHERE release_id = " + std::to_string(gone)), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM update_outcomes"), 5);
  EXPECT_EQ(db().AuditLog()->front().id, 6);

  // Again, with the run taken over by another holder at the first pause.
  for (const std::string& serial : serials) ASSERT_TRUE(db().RecordLog({serial, "again.log", 1, old}));
  const RetentionReport taken = Run(limits, [&](std::chrono::milliseconds) {
    return database_->Exec("UPDATE retention_runs SET holder = 'another instance' WHERE id = 1");
  });
  EXPECT_EQ(taken.status, RetentionReport::Status::kFailed);
  ASSERT_FALSE(taken.notes.empty());
  EXPECT_EQ(taken.notes.front(), "another instance took the run over");
  EXPECT_EQ(taken.removed.logs, 2u) << "one batch, then it stopped";
  EXPECT_EQ(Count("SELECT count(*) FROM logs"), 3);
  EXPECT_EQ(Count("SELECT finished FROM retention_runs"), 0) << "the run is its new holder's to finish";
}

// The day's run is made by one instance: of those that claim it at once,
// one gets it; no other takes it while its lease holds, or once it
// finished that day; a lapsed lease lets another finish it.
TEST_P(RetentionTest, OneInstanceMakesTheDaysRun) {
  const std::int64_t now = UnixSeconds();
  const std::int64_t day = now / kDay;
  std::vector<std::unique_ptr<Storage>> instances;
  for (int i = 0; i < 4; ++i) instances.push_back(Open());
  std::atomic<int> claimed{0};
  std::vector<std::thread> claims;
  for (int i = 0; i < 4; ++i) {
    claims.emplace_back([&, i] {
      const auto got = instances[i]->ClaimRetentionRun("instance " + std::to_string(i), day, now, 600, false);
      EXPECT_TRUE(got.has_value()) << instances[i]->LastError();
      if (got.value_or(false)) ++claimed;
    });
  }
  for (std::thread& claim : claims) claim.join();
  EXPECT_EQ(claimed.load(), 1);
  const std::string holder = db().RetentionRun()->holder;

  const struct {
    const char* what;
    std::string holder;
    std::int64_t day;
    std::int64_t at;
    bool anyDay;
    bool claims;
  } cases[] = {
      {"under way: not the next day's either", "other", day + 1, now + 10, false, false},
      {"under way: not asked for now either", "other", day, now + 10, true, false},
      {"its lease lapsed: another finishes it", "other", day, now + 601, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(db().ClaimRetentionRun(c.holder, c.day, c.at, 600, c.anyDay), c.claims);
  }
  EXPECT_EQ(db().RenewRetentionRun(holder, now + 602, 600), false) << "the first holder lost it";
  ASSERT_TRUE(db().FinishRetentionRun("other", now + 700, {}));
  EXPECT_EQ(db().ClaimRetentionRun("third", day, now + 800, 600, false), false) << "the day's run is made";
  EXPECT_EQ(db().ClaimRetentionRun("third", day, now + 800, 600, true), true) << "one asked for now";
  ASSERT_TRUE(db().FinishRetentionRun("third", now + 900, {}));
  EXPECT_EQ(db().ClaimRetentionRun("fourth", day + 1, now + 86400, 600, false), true) << "the next day's";
}

// The instances' keepers: of two that look for the day's run, one makes
// it, once; stopping one is prompt.
TEST_P(RetentionTest, InstancesMakeTheDaysRunOnce) {
  const std::int64_t old = UnixSeconds() - 20 * kDay;
  ASSERT_TRUE(db().SetRetentionPolicy({10, 0, 0, 0, ""}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db().RecordLog({"JOV-1", std::to_string(i) + ".log", 1, old}));
  std::vector<std::unique_ptr<Storage>> instances;
  std::vector<std::unique_ptr<RetentionKeeper>> keepers;
  for (int i = 0; i < 2; ++i) {
    instances.push_back(Open());
    keepers.push_back(std::make_unique<RetentionKeeper>(
        *instances.back(), [] { return jov_test::TestSecrets(); }, RetentionPlaces{Logs(), Store()},
        RetentionLimits{2, std::chrono::milliseconds(1), 600}, std::chrono::milliseconds(20)));
  }
  for (auto& keeper : keepers) keeper->Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (db().RetentionRun()->finished == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ten more rounds of each
  const auto stopping = std::chrono::steady_clock::now();
  keepers.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
  EXPECT_EQ(db().RetentionRun()->totals, (RetentionCounts{3, 0, 0, 0, 0, 0}));
  const auto log = db().AuditLog();
  ASSERT_TRUE(log.has_value());
  int runs = 0;
  for (const AuditEntry& entry : *log) runs += entry.action == "retention run" ? 1 : 0;
  EXPECT_EQ(runs, 1);
}

// After a cut the log verifies from its recorded cut, and its archive on
// its own; each way of hiding, changing or moving entries is seen.
TEST_P(RetentionTest, TheAuditLogVerifiesAcrossItsCutAndTamperingIsSeen) {
  const std::int64_t now = UnixSeconds();
  ASSERT_TRUE(db().SetRetentionPolicy({0, 0, 0, 10, Archive().string()}));
  Entries(3, now - 20 * kDay);
  Entries(2, now);
  const RetentionReport report = Run();
  ASSERT_EQ(report.removed.auditEntries, 3u) << (report.notes.empty() ? "" : report.notes.front());
  const std::vector<std::string> verify = {"audit", "verify", "--database", database_->Where()};
  const auto [status, said] = Command(verify);
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("entries 4 to 6, chain intact from the cut after entry 3"), std::string::npos) << said;
  const fs::path archive = report.archive;
  const auto [archiveStatus, archiveSaid] = Command({"audit", "verify", "--archive", archive.string()});
  EXPECT_EQ(archiveStatus, 0) << archiveSaid;
  EXPECT_NE(archiveSaid.find("entries 1 to 3, chain intact"), std::string::npos) << archiveSaid;
  // However old, the newest entry stays: the next is chained to it.
  EXPECT_EQ(db().LastAuditEntryBefore(now + kDay), 5);

  // The database: each change made, verified, then taken back.
  const std::string entry4 = db().AuditLog()->front().digest;
  const struct {
    const char* what;
    std::string change;
    std::string undo;
    const char* says;
  } database[] = {
      {"the cut moved past an entry removed",
       "DELETE FROM audit_log WHERE id = 4; UPDATE audit_cut SET entry = 4, digest = '" + entry4 + "'",
       "", "the record of the cut at entry 4 was edited or forged"},
      {"the cut's record removed", "DELETE FROM audit_cut", "", "entry 1 was removed"},
      {"an entry after the cut removed", "DELETE FROM audit_log WHERE id = 5", "", "entry 5 was removed"},
  };
  for (const auto& c : database) {
    SCOPED_TRACE(c.what);
    // A copy of the table's rows to take the change back.
    ASSERT_TRUE(database_->Exec("CREATE TABLE saved_log AS SELECT * FROM audit_log; "
                                "CREATE TABLE saved_cut AS SELECT * FROM audit_cut"));
    ASSERT_TRUE(database_->Exec(c.change));
    const auto [tamperedStatus, tamperedSaid] = Command(verify);
    EXPECT_EQ(tamperedStatus, 1) << tamperedSaid;
    EXPECT_NE(tamperedSaid.find(c.says), std::string::npos) << tamperedSaid;
    ASSERT_TRUE(database_->Exec("DELETE FROM audit_log; INSERT INTO audit_log SELECT * FROM saved_log; "
                                "DELETE FROM audit_cut; INSERT INTO audit_cut SELECT * FROM saved_cut; "
                                "DROP TABLE saved_log; DROP TABLE saved_cut"));
    EXPECT_EQ(Command(verify).first, 0);
  }

  // The archive: each change made to a copy.
  const std::string text = ReadFileBytes(archive);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at + 1));
  }
  ASSERT_EQ(lines.size(), 4u);  // the header and entries 1 to 3
  const auto joined = [](const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& part : parts) all += part;
    return all;
  };
  const auto replaced = [&](std::size_t line, const std::string& from, const std::string& to) {
    std::vector<std::string> copy = lines;
    const std::size_t at = copy[line].find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) copy[line].replace(at, from.size(), to);
    return joined(copy);
  };
  const struct {
    const char* what;
    std::string content;
    const char* says;
  } archives[] = {
      {"an entry edited", replaced(2, "JOV-1", "JOV-9"), "entry 2 was edited or forged"},
      {"an entry removed", joined({lines[0], lines[1], lines[3]}), "entry 2 was removed"},
      {"its end cut off", joined({lines[0], lines[1], lines[2]}), "entries were cut off its end"},
      {"its header's end moved", replaced(0, "\"to\": \"3:", "\"to\": \"2:"), "its authentication does not hold"},
      {"two entries swapped", joined({lines[0], lines[2], lines[1], lines[3]}), "entry 1 was removed"},
      {"an entry repeated after its end", joined({lines[0], lines[1], lines[2], lines[3], lines[3]}),
       "entry 3 is out of place"},
  };
  for (const auto& c : archives) {
    SCOPED_TRACE(c.what);
    const fs::path copy = folder_ / "tampered.jsonl";
    WriteFileBytes(copy, c.content);
    const ArchiveCheck checked = VerifyAuditArchive(copy, *jov_test::TestSecrets());
    EXPECT_FALSE(checked.check.intact);
    EXPECT_NE(checked.check.problem.find(c.says), std::string::npos) << checked.check.problem;
  }
  WriteFileBytes(folder_ / "tampered.jsonl", archives[0].content);
  EXPECT_EQ(Command({"audit", "verify", "--archive", (folder_ / "tampered.jsonl").string()}).first, 1);
}

}  // namespace
