// check-store on real folders and both back ends: after a restore, every
// disagreement between the database and the folders beside it is named
// once, whatever the stores' size (the index and the lists are read a
// page at a time), and nothing is changed.
#include "server/history/store_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "server/commands/command_line.h"
#include "server/commands/history_commands.h"
#include "../keyed_storage.h"
#include "scratch_database.h"
#include "support/skip_in_ci.h"
#include "support/temp_card.h"

namespace {

using namespace jov_server;
using namespace storage_testing;
using testing_support::WriteFileBytes;

// More than a page of the index and of the lists.
constexpr int kMany = 1100;

std::string Key(char digit, int number) {
  std::string key = std::to_string(number);
  return std::string(64 - key.size(), digit) + key;
}

using Finding = std::tuple<StoreDisagreement::Kind, bool, std::string>;

class CheckStoreTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kPostgres && PostgresAdminUrl().empty()) JOV_SKIP_OR_FAIL_IN_CI(MissingPostgresMessage());
    database_ = std::make_unique<ScratchDatabase>(GetParam());
    ASSERT_FALSE(database_->Where().empty());
    std::string error;
    storage_ = jov_test::OpenKeyedStorage(database_->Where(), error);
    ASSERT_NE(storage_, nullptr) << error;
    folder_ = MakeTempFolder();
  }
  void TearDown() override {
    storage_.reset();
    database_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fs::path Logs() const { return folder_ / "logs"; }
  fs::path Store() const { return folder_ / "store"; }

  void Log(const std::string& serial, const std::string& path, std::uint64_t indexedSize,
           std::optional<std::string> bytes) {
    ASSERT_TRUE(storage_->RecordLog({serial, path, indexedSize, 1000})) << storage_->LastError();
    if (bytes) WriteFileBytes(Logs() / serial / path, *bytes);
  }
  void Content(const std::string& key, const std::string& bytes) {
    WriteFileBytes(Store() / key.substr(0, 2) / key, bytes);
  }

  std::set<Finding> Check(StoreCheckCounts& counts) {
    std::set<Finding> found;
    std::string error;
    const DisagreementSink sink = [&](const StoreDisagreement& d) {
      EXPECT_TRUE(found.emplace(d.kind, d.inStore, d.path).second) << "named twice: " << d.path;
    };
    EXPECT_TRUE(CheckLogStore(*storage_, Logs(), sink, counts, error)) << error;
    EXPECT_TRUE(CheckContentStore(*storage_, Store(), sink, counts, error)) << error;
    return found;
  }

  // The command as the executable runs it: its exit status and output.
  std::pair<int, std::string> Command(std::vector<std::string> args) {
    CommandLine commandLine;
    std::string error;
    if (!ParseCommandLine(args, commandLine, error)) return {-1, error};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = RunCheckStore(commandLine);
    std::string out = testing::internal::GetCapturedStdout();
    out += testing::internal::GetCapturedStderr();
    return {status, out};
  }

  // Every file below the folder with its size: what must not change.
  std::vector<std::pair<std::string, std::uintmax_t>> Files() const {
    std::vector<std::pair<std::string, std::uintmax_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
      files.emplace_back(entry.path().string(), entry.is_regular_file() && !entry.is_symlink() ? entry.file_size() : 0);
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  std::unique_ptr<ScratchDatabase> database_;
  std::unique_ptr<Storage> storage_;
  fs::path folder_;
};

INSTANTIATE_TEST_SUITE_P(Backends, CheckStoreTest, testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

TEST_P(CheckStoreTest, EveryDisagreementIsNamedOnceAndNothingChanges) {
  using Kind = StoreDisagreement::Kind;
  // The logs: one device of many logs that agree (its rows span pages),
  // and each way a restore can leave a log.
  for (int i = 0; i < kMany; ++i) Log("JOV-D", "day" + std::to_string(i % 7) + "/" + std::to_string(i) + ".log", 2, "ok");
  Log("JOV-A", "day1/ok.log", 3, "abc");
  Log("JOV-A", "day1/gone.log", 5, std::nullopt);
  Log("JOV-A", "day1/short.log", 10, "four");
  Log("JOV-A", "day1/link.log", 3, std::nullopt);
  fs::create_symlink("ok.log", Logs() / "JOV-A/day1/link.log");  // only a regular file is a log
  WriteFileBytes(Logs() / "JOV-A/day1/extra.log", "extra!");
  WriteFileBytes(Logs() / "JOV-A/day1/.upload\\0123456789abcdef", "an upload under way");
  WriteFileBytes(Logs() / "JOV-B/x.log", "xx");  // a device the index never names
  fs::create_symlink(Logs() / "JOV-B", Logs() / "JOV-E");  // nor a link where a device's folder would be
  Log("JOV-C", "z.log", 9, std::nullopt);         // nor has a folder

  // The store: a release of many contents that agree, and one of each way.
  std::vector<ReleaseFile> many;
  for (int i = 0; i < kMany; ++i) {
    many.push_back({"f" + std::to_string(i), 1, std::string(16, 'x'), false, Key('c', i)});
    Content(Key('c', i), "c");
  }
  ASSERT_EQ(storage_->CreateRelease({0, "many", "", 1000, kMany, kMany}, many), 1) << storage_->LastError();
  const std::string kept = Key('a', 1), lost = Key('a', 2), cut = Key('b', 3), unlisted = Key('e', 4);
  ASSERT_EQ(storage_->CreateRelease({0, "few", "", 1000, 3, 18},
                                    {{"kept", 5, std::string(16, 'x'), false, kept},
                                     {"lost", 5, std::string(16, 'x'), false, lost},
                                     {"cut", 8, std::string(16, 'x'), false, cut}}),
            2);
  Content(kept, "kept!");
  Content(cut, "cut");
  Content(unlisted, "nobody's");
  WriteFileBytes(Store() / ".lock", "");
  WriteFileBytes(Store() / ".incoming-a1b2c3", "a copy under way");
  WriteFileBytes(Store() / "ab" / "not-a-content", "?");
  WriteFileBytes(Store() / "cd" / Key('f', 5), "in the wrong folder");

  const auto before = Files();
  StoreCheckCounts counts;
  const std::set<Finding> expected = {
      {Kind::kMissing, false, "JOV-A/day1/gone.log"},
      {Kind::kOtherSize, false, "JOV-A/day1/short.log"},
      {Kind::kMissing, false, "JOV-A/day1/link.log"},
      {Kind::kUnindexed, false, "JOV-A/day1/extra.log"},
      {Kind::kUnindexed, false, "JOV-B/x.log"},
      {Kind::kUnindexed, false, "JOV-E"},
      {Kind::kMissing, false, "JOV-C/z.log"},
      {Kind::kMissing, true, "aa/" + lost},
      {Kind::kOtherSize, true, "bb/" + cut},
      {Kind::kUnlisted, true, "ee/" + unlisted},
      {Kind::kUnlisted, true, "ab/not-a-content"},
      {Kind::kUnlisted, true, "cd/" + Key('f', 5)},
  };
  EXPECT_EQ(Check(counts), expected);
  EXPECT_EQ(counts.disagreements, expected.size());
  EXPECT_EQ(counts.indexedLogs, kMany + 5u);
  EXPECT_EQ(counts.logFiles, kMany + 6u);
  EXPECT_EQ(counts.listedContents, kMany + 3u);
  EXPECT_EQ(counts.contentFiles, kMany + 5u);

  // The command says the same, exits 1 and changes nothing: the folders,
  // the index, the lists.
  const auto [status, said] =
      Command({"check-store", "--database", database_->Where(), "--logs", Logs().string(), "--store", Store().string()});
  EXPECT_EQ(status, 1) << said;
  EXPECT_NE(said.find("logs   other size   JOV-A/day1/short.log (indexed 10 bytes, 4 on disk)"), std::string::npos)
      << said;
  EXPECT_NE(said.find("store  missing      aa/" + lost + " (release 2 lists it, 5 bytes)"), std::string::npos);
  EXPECT_NE(said.find("12 disagreements"), std::string::npos);
  EXPECT_EQ(Files(), before);
  StoreCheckCounts again;
  EXPECT_EQ(Check(again), expected);
}

TEST_P(CheckStoreTest, ExitsZeroWhenTheyAgreeAndTwoWhenItCannotTell) {
  Log("JOV-A", "day1/ok.log", 3, "abc");
  Content(Key('a', 1), "kept!");
  ASSERT_EQ(storage_->CreateRelease({0, "one", "", 1000, 1, 5}, {{"kept", 5, std::string(16, 'x'), false, Key('a', 1)}}),
            1);
  // Its smaller forms, as release create makes them beside the contents.
  WriteFileBytes(Store() / "zstd" / Key('a', 1).substr(0, 2) / Key('a', 1), "z");
  WriteFileBytes(Store() / "patch" / Key('a', 1).substr(0, 2) / Key('a', 1) / std::string(32, '0'), "p");
  const std::string where = database_->Where();
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"check-store", "--database", where, "--logs", Logs().string(), "--store", Store().string()}, 0, "they agree"},
      {{"check-store", "--database", where, "--logs", Logs().string(), "--json"}, 0, "\"complete\": true"},
      {{"check-store", "--database", where, "--logs", (folder_ / "no-such-folder").string()}, 2, "could not finish"},
      {{"check-store", "--database", where, "--store", (folder_ / "no-such-store").string(), "--json"},
       2,
       "\"complete\": false"},
      // A database that is not there is neither made nor taken for an
      // empty one.
      {{"check-store", "--database", (folder_ / "typo.db").string(), "--logs", Logs().string()}, 2, "typo.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto [status, said] = Command(c.args);
    EXPECT_EQ(status, c.status) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
  EXPECT_FALSE(fs::exists(folder_ / "typo.db"));
}

}  // namespace
