// GET /metrics on the real server: who may read it, that its counters and
// the fleet's figures agree with the database after a few updates, and
// that Prometheus' own checker takes its text.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "protocol/requests.h"
#include "release_signer.h"
#include "released_fleet.h"
#include "server/auth/api_tokens.h"
#include "server/common/clock.h"
#include "support/skip_in_ci.h"

using namespace server_testing;

namespace {

// A whole update as the tool makes it, with the outcome it reports ("":
// a tool too old to report).
void Update(int port, const std::string& serial, const std::string& outcome) {
  // One call makes three requests, one to the update check and two for files, and the request
  // counts in the tests below rest on that. A failed ASSERT leaves only this function; the calling
  // test runs on, with the failure recorded.
  httplib::Client client("127.0.0.1", port);
  auto login = client.Post(kPathUpdateCheck, Utf16ToUtf8(Login(serial)), "application/x-www-form-urlencoded");
  // A reply that starts with "L" carries the update list; a refused login starts with "I" instead
  // and leaves no update to go on with.
  ASSERT_TRUE(login && login->body.substr(0, 1) == "L") << serial;
  const std::string set = login->get_header_value("Set-Cookie");
  // Set-Cookie holds the cookie and then its attributes after a semicolon, and only the first part
  // may be sent back. With no semicolon, find gives npos and the whole header is kept.
  httplib::Headers headers = {{"Cookie", set.substr(0, set.find(';'))}};
  ASSERT_EQ(client.Post(kPathGetFile, headers, "f=0", "application/x-www-form-urlencoded")->status, 200);
  // The header joins only now, so the fetch of file 0 above goes out without it and just the
  // closing f=-1 request reports. An empty outcome adds no header at all, which the server counts
  // as "ended".
  if (!outcome.empty()) headers.emplace(kHeaderUpdateOutcome, outcome);
  ASSERT_EQ(client.Post(kPathGetFile, headers, "f=-1", "application/x-www-form-urlencoded")->status, 200);
}

// The database is handed the token's hash, so the returned text is what callers must keep to log
// in with. The check is an EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::string MadeToken(jov_server::Storage& db, const std::string& name) {
  const std::string token = jov_server::NewApiToken();
  EXPECT_EQ(db.CreateToken({name, "viewer", jov_server::ApiTokenHash(token), jov_server::UnixSeconds(), {}}), true)
      << db.LastError();
  return token;
}

// A wrong token whose first characters are `token`'s.
std::string WrongTokenLike(const std::string& token) {
  std::string wrong = jov_server::NewApiToken();
  // The first 12 characters come from the good token and the rest from a fresh one, so the guess
  // keeps a real token's form and differs only further along.
  wrong.replace(0, 12, token.substr(0, 12));
  return wrong;
}

// "name{labels}" -> value, of every sample.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::size_t at = 0;
  while (at < text.size()) {
    // A last line without a newline gives npos, which min turns into the text's end; the next
    // start then lies past the size and the loop stops.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // The last space parts name from value, since a label's value may hold spaces itself. The line
    // jov_devices_by_group{group="r2"} 2 gives everything before the space as key and 2 as value.
    // This holds only while samples carry no timestamp after the value.
    const std::size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return samples;
}

TEST(ServerMetricsTest, OnlyATokenOrAnAllowedAddressReadsTheMetrics) {
  ReleasedFleet fleet({"JOV-M1"});
  const std::string token = MadeToken(fleet.Db(), "grafana");
  const std::string revoked = MadeToken(fleet.Db(), "old");
  ASSERT_EQ(fleet.Db().RevokeToken("old", jov_server::UnixSeconds()), true);
  jov_server::ServerSettings settings = fleet.Settings();
  settings.trustedProxies = {"127.0.0.1"};  // X-Real-IP names the client below
  RunningServer open(settings);             // no --metrics-from: a token is the only way
  // Set only after the first server is built, so that the two differ in this alone. Both use the
  // same fleet's settings, so one token can be tried at each.
  settings.metricsFrom = {"198.51.100.7"};
  RunningServer listed(settings);

  // Without a token the answer is 401 where no address list exists, and 403 where a list exists
  // but the client is not on it. A token that is sent decides by itself: a good one passes from an
  // unlisted address, and a wrong one gets 401 even from a listed address.
  const struct {
    const char* what;
    RunningServer& server;
    std::string token;
    const char* client;  // X-Real-IP, "" for none
    int status;
  } cases[] = {
      {"no token", open, "", "", 401},
      {"no token, not a listed address", listed, "", "203.0.113.5", 403},
      {"no token, the proxy's own address", listed, "", "", 403},
      {"no token, a listed address", listed, "", "198.51.100.7", 200},
      {"a viewer's token", open, token, "", 200},
      {"a viewer's token from any address", listed, token, "203.0.113.5", 200},
      {"a revoked token", open, revoked, "", 401},
      {"an unknown token", open, jov_server::NewApiToken(), "", 401},
      {"not a token at all", open, "x", "", 401},
      {"a wrong token from a listed address", listed, jov_server::NewApiToken(), "198.51.100.7", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Client client("127.0.0.1", c.server.Server().Port());
    httplib::Headers headers;
    if (!c.token.empty()) headers.emplace("Authorization", "Bearer " + c.token);
    if (*c.client != '\0') headers.emplace("X-Real-IP", c.client);
    auto reply = client.Get("/metrics", headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_NE(reply->body.find("# TYPE jov_devices gauge"), std::string::npos);
    } else {
      // A refusal must not leak figures: no metric name may appear in its body.
      EXPECT_EQ(reply->body.find("jov_"), std::string::npos);
    }
    // HTTP wants a 401 to name the scheme to log in with; the 403 rows are not held to this.
    if (c.status == 401) {
      EXPECT_NE(reply->get_header_value("WWW-Authenticate").find("Bearer"), std::string::npos);
    }
  }

  // Guessing at one token from one address is slowed: past the free tries
  // even the right token is refused there for a while, and only there.
  httplib::Client client("127.0.0.1", open.Server().Port());
  const auto from = [&](const char* address, const std::string& sent) {
    return client.Get("/metrics", {{"X-Real-IP", address}, {"Authorization", "Bearer " + sent}})->status;
  };
  // The guesses share the good token's first 12 characters, so they count as guesses at that one
  // token. The address is new to this server, so the table's refusals above, which came without
  // X-Real-IP, do not add to its tries.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(from("203.0.113.9", WrongTokenLike(token)), 401);
  EXPECT_EQ(from("203.0.113.9", token), 401);
  EXPECT_EQ(from("203.0.113.10", token), 200);
}

// Strangers guessing from many addresses at once, each under its own
// address's free tries, never refuse a good token elsewhere: neither
// tokens of any start nor tokens that start as the good one does.
TEST(ServerMetricsTest, GuessesFromManyAddressesLockNoGoodTokenOut) {
  ReleasedFleet fleet({"JOV-M1"});
  const std::string token = MadeToken(fleet.Db(), "grafana");
  jov_server::ServerSettings settings = fleet.Settings();
  settings.trustedProxies = {"127.0.0.1"};
  RunningServer server(settings);
  httplib::Client client("127.0.0.1", server.Server().Port());
  const auto from = [&](const std::string& address, const std::string& sent) {
    return client.Get("/metrics", {{"X-Real-IP", address}, {"Authorization", "Bearer " + sent}})->status;
  };

  const struct {
    const char* guesses;
    const char* network;  // each row guesses from addresses of its own
    std::function<std::string()> guess;
  } cases[] = {
      {"random tokens", "198.18.1.", [] { return jov_server::NewApiToken(); }},
      {"tokens that start as the good one", "198.18.2.", [&] { return WrongTokenLike(token); }},
      {"texts of no token's form", "198.18.3.", [] { return std::string("guess"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guesses);
    // 21 addresses with 5 guesses each make 105 wrong tokens a row. Five stays one below the six
    // after which the test above finds an address refused, so any refusal of the good token here
    // would come from a limit shared between addresses.
    for (int address = 1; address <= 21; ++address) {
      for (int i = 0; i < 5; ++i) ASSERT_EQ(from(c.network + std::to_string(address), c.guess()), 401);
    }
    // Host 200 lies outside the 1 to 21 that guessed but in the same network, so a block laid on
    // the whole network would show here.
    EXPECT_EQ(from(std::string(c.network) + "200", token), 200) << "an address that never guessed";
    EXPECT_EQ(from("2001:db8:7::1", token), 200) << "an address that never used the token";
  }
}

TEST(ServerMetricsTest, CountersAndFiguresAgreeWithTheDatabase) {
  const std::vector<std::string> serials = {"JOV-M1", "JOV-M2", "JOV-M3", "JOV-M4"};
  ReleasedFleet fleet(serials);
  const std::int64_t one = fleet.Release("one", {{"a.txt", "one"}});
  ASSERT_TRUE(fleet.Db().SetGroup({"default", 0, "", one}));
  // The tags set next put JOV-M1 and JOV-M2 in this group, while JOV-M3 and JOV-M4 stay in
  // "default". Both groups carry the same release, so the figures by group split two and two while
  // the release counts all four.
  ASSERT_TRUE(fleet.Db().SetGroup({"r2", 10, "model=R2", one}));
  for (const char* serial : {"JOV-M1", "JOV-M2"}) ASSERT_TRUE(fleet.Db().SetDeviceTags(serial, {{"model", "R2"}}, {}));
  // A retention run another instance made.
  ASSERT_EQ(fleet.Db().ClaimRetentionRun("another instance", 1, jov_server::UnixSeconds(), 600, true), true);
  // The run is finished before the server starts, so the server can only know these figures from
  // the database. The time and the six counts come back at the end of the test, the counts in the
  // order logs, outcomes, memberships, releases, store files, audit entries.
  ASSERT_TRUE(fleet.Db().FinishRetentionRun("another instance", 1234567, {3, 0, 0, 1, 2, 5}));
  const std::string token = MadeToken(fleet.Db(), "prometheus");
  RunningServer server(fleet.Settings());
  const int port = server.Server().Port();

  Update(port, "JOV-M1", kOutcomeOk);
  Update(port, "JOV-M2", kOutcomeOk);
  Update(port, "JOV-M3", kOutcomeFailed);
  Update(port, "JOV-M4", "");
  httplib::Client client("127.0.0.1", port);
  // The refusal travels in the body of a 200 reply, so it counts among the update check's 200
  // codes and not as an HTTP error.
  ASSERT_EQ(client.Post(kPathUpdateCheck, Utf16ToUtf8(LoginParameters(u"JOV-M4", u"wrong-password")),
                        "application/x-www-form-urlencoded")
                ->body,
            "I: login refused");
  EXPECT_EQ(client.Get("/script/nothing-here/../x?y=1")->status, 404);
  auto reply = client.Get("/metrics", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(reply && reply->status == 200);
  const std::map<std::string, double> samples = Samples(reply->body);
  // A missing sample fails with the whole text shown and yields -1, so it can never pass for a
  // zero. That matters for the checks below that expect 0: the series has to be there.
  const auto value = [&](const std::string& sample) {
    const auto found = samples.find(sample);
    EXPECT_NE(found, samples.end()) << sample << " missing in\n" << reply->body;
    return found == samples.end() ? -1.0 : found->second;
  };

  // The four updates above: two succeeded, one failed, one ended by a tool
  // too old to report.
  EXPECT_EQ(value("jov_devices"), 4);
  // Each device made exactly one update, so the running total of an outcome and the number of
  // devices whose latest outcome it is must be equal here.
  const std::pair<const char*, double> outcomes[] = {{"succeeded", 2}, {"failed", 1}, {"ended", 1}};
  for (const auto& [outcome, count] : outcomes) {
    SCOPED_TRACE(outcome);
    EXPECT_EQ(value("jov_update_outcomes_total{outcome=\"" + std::string(outcome) + "\"}"), count);
    EXPECT_EQ(value("jov_devices_by_outcome{outcome=\"" + std::string(outcome) + "\"}"), count);
  }
  EXPECT_EQ(value("jov_devices_by_release{release=\"" + std::to_string(one) + "\"}"), 4);
  EXPECT_EQ(value("jov_devices_by_group{group=\"r2\"}"), 2);
  EXPECT_EQ(value("jov_devices_by_group{group=\"default\"}"), 2);
  EXPECT_EQ(value("jov_rollouts{state=\"running\"}"), 0);
  // The range is wide enough to take in the present, and the single row is asserted before front()
  // reads it. The refused login is not among its checks.
  const auto checkIns = fleet.Db().CheckIns(0, 1LL << 40);
  ASSERT_TRUE(checkIns && checkIns->size() == 1);
  EXPECT_EQ(checkIns->front().checks, 4);  // the four logins that got their list
  EXPECT_EQ(value("jov_update_checks_total{result=\"list\"}"), 4);
  EXPECT_EQ(value("jov_update_checks_total{result=\"refused\"}"), 1);
  EXPECT_EQ(value("jov_logins_refused_total{login=\"device\",reason=\"wrong\"}"), 1);
  // Four good logins and the refused one make 5.
  EXPECT_EQ(value("jov_requests_total{route=\"update_check\",code=\"200\"}"), 5);
  // Four updates, each with one request for file 0 and one closing f=-1, make 8; the refused login
  // fetched nothing.
  EXPECT_EQ(value("jov_requests_total{route=\"get_file\",code=\"200\"}"), 8);
  EXPECT_EQ(value("jov_request_duration_seconds_count{route=\"update_check\"}"), 5);
  // Histogram buckets are cumulative, so the +Inf bucket has to equal the count above.
  EXPECT_EQ(value("jov_request_duration_seconds_bucket{route=\"update_check\",le=\"+Inf\"}"), 5);
  // A path no route serves is counted by a fixed name, never its own.
  EXPECT_EQ(value("jov_requests_total{route=\"other\",code=\"404\"}"), 1);
  EXPECT_EQ(reply->body.find("nothing-here"), std::string::npos);
  // Only a floor is checked, as the exact number of database jobs is not what this test fixes.
  EXPECT_GE(value("jov_pool_jobs_total{pool=\"database\"}"), 9);
  // What retention removed, as the database counts it for every instance.
  const std::pair<const char*, double> removed[] = {{"logs", 3}, {"outcomes", 0}, {"memberships", 0},
                                                    {"releases", 1}, {"store_files", 2}, {"audit_entries", 5}};
  // Kinds that removed nothing are looked up too, so a zero must be written out and not left away.
  for (const auto& [kind, count] : removed) {
    EXPECT_EQ(value("jov_retention_removed_total{kind=\"" + std::string(kind) + "\"}"), count) << kind;
  }
  EXPECT_EQ(value("jov_retention_last_run_timestamp_seconds"), 1234567);
  EXPECT_EQ(value("jov_pool_refused_total{pool=\"database\",reason=\"full\"}"), 0);
}

// The signed releases: the newest root and freshness document, and each
// release in use with its good signatures against the newest root's
// threshold; a release nothing uses has no series.
TEST(ServerMetricsTest, SignedReleaseGaugesFollowTheNewestDocumentsAndTheReleasesInUse) {
  ReleasedFleet fleet({"JOV-M1", "JOV-M2"});
  jov_server::Storage& db = fleet.Db();
  const std::int64_t now = jov_server::UnixSeconds();
  const std::int64_t spring = fleet.Release("spring", {{"a.txt", "one"}});
  // The 20 gives this release a shorter life than the others, which the bound of 21 days near the
  // end checks.
  const std::int64_t summer = fleet.Release("summer", {{"a.txt", "two"}}, 20);
  const std::int64_t winter = fleet.Release("winter", {{"a.txt", "three"}});
  const std::int64_t autumn = fleet.Release("autumn", {{"a.txt", "four"}});
  ReleaseSigner signer;
  // Two roots with different expiries, so that the gauges show which one was read: version 2 and
  // its 500 days, not version 1 and its 400.
  signer.AddRoot(db, 1, now + 400 * 86400);
  signer.AddRoot(db, 2, now + 500 * 86400);
  // Autumn is signed as fully as spring, so its lack of series below can only come from its not
  // being in use. Summer gets one signature and winter none, which gives the counts 2, 1 and 0.
  for (const std::int64_t release : {spring, autumn}) {
    signer.Sign(db, release, signer.releaseA);
    signer.Sign(db, release, signer.releaseB);
  }
  signer.Sign(db, summer, signer.releaseB);
  // Spring is in use through the group, summer and winter through pins; autumn is left with
  // neither.
  ASSERT_TRUE(db.SetGroup({"default", 0, "", spring}));
  ASSERT_TRUE(db.PinDevice("JOV-M1", summer));
  ASSERT_TRUE(db.PinDevice("JOV-M2", winter));
  ASSERT_EQ(db.AddFreshness({4, "freshness 4\n", now + 7 * 86400, now - 3600}, 10), true);
  const std::string token = MadeToken(db, "prometheus");
  RunningServer server(fleet.Settings());
  httplib::Client client("127.0.0.1", server.Server().Port());
  auto reply = client.Get("/metrics", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(reply && reply->status == 200);
  const std::map<std::string, double> samples = Samples(reply->body);
  const auto value = [&](const std::string& sample) {
    const auto found = samples.find(sample);
    EXPECT_NE(found, samples.end()) << sample << " missing in\n" << reply->body;
    return found == samples.end() ? -1.0 : found->second;
  };
  // The key must match the server's text to the character, as Samples keeps name and labels
  // unparsed: release 3 gives jov_release_signatures{release="3"}.
  const auto release = [](const char* name, std::int64_t number) {
    return std::string(name) + "{release=\"" + std::to_string(number) + "\"}";
  };

  EXPECT_EQ(value("jov_root_version"), 2);
  // Compared as exact seconds, so a server that wrote large values rounded to a few digits would
  // fail here.
  EXPECT_EQ(value("jov_root_expiry_time_seconds"), static_cast<double>(now + 500 * 86400));
  EXPECT_EQ(value("jov_freshness_version"), 4);
  EXPECT_EQ(value("jov_freshness_made_time_seconds"), static_cast<double>(now - 3600));
  EXPECT_EQ(value("jov_freshness_expiry_time_seconds"), static_cast<double>(now + 7 * 86400));
  // Summer and winter fall short of this threshold, yet both must still have their series below.
  EXPECT_EQ(value("jov_release_signatures_required"), 2);
  const std::pair<std::int64_t, double> signatures[] = {{spring, 2}, {summer, 1}, {winter, 0}};
  for (const auto& [number, count] : signatures) {
    SCOPED_TRACE(number);
    EXPECT_EQ(value(release("jov_release_signatures", number)), count);
    EXPECT_EQ(value(release("jov_release_expiry_time_seconds", number)),
              static_cast<double>((*db.ReleaseDocument(number))->expires));
  }
  // The loop only compares the metric with the database; this ties it to the clock as well.
  // Summer's 20 days must end before day 21, which leaves a day of slack.
  EXPECT_LT(value(release("jov_release_expiry_time_seconds", summer)), static_cast<double>(now + 21 * 86400));
  // Counted directly, because value() would record a failure for the very absence that is wanted.
  EXPECT_EQ(samples.count(release("jov_release_signatures", autumn)), 0u) << "not in use: no series";
  EXPECT_EQ(samples.count(release("jov_release_expiry_time_seconds", autumn)), 0u);
}

TEST(ServerMetricsTest, PrometheusTakesTheText) {
  constexpr const char* kPromtool = "/usr/bin/promtool";
  ReleasedFleet fleet({"JOV-M1"});
  const std::int64_t one = fleet.Release("one", {{"a.txt", "one"}});
  // Only releases in use have signature and expiry series, so without this the text would lack the
  // gauges to be checked.
  ASSERT_TRUE(fleet.Db().SetGroup({"default", 0, "", one}));
  // With the signed releases' gauges too.
  ReleaseSigner signer;
  signer.AddRoot(fleet.Db(), 1, jov_server::UnixSeconds() + 86400);
  signer.Sign(fleet.Db(), one, signer.releaseA);
  ASSERT_EQ(fleet.Db().AddFreshness({1, "freshness 1\n", jov_server::UnixSeconds() + 86400, 0}, 10), true);
  const std::string token = MadeToken(fleet.Db(), "prometheus");
  RunningServer server(fleet.Settings());
  Update(server.Server().Port(), "JOV-M1", kOutcomeOk);
  httplib::Client client("127.0.0.1", server.Server().Port());
  auto reply = client.Get("/metrics", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(reply && reply->status == 200);
  // The leading newline ties the match to the start of a line, so the # HELP and # TYPE lines,
  // which name the metric too, cannot satisfy it.
  ASSERT_NE(reply->body.find("\njov_release_expiry_time_seconds{"), std::string::npos) << reply->body;
  ASSERT_NE(reply->body.find("\njov_freshness_version "), std::string::npos) << reply->body;

  // Tested only after the checks above, so those still run on a machine without the tool.
  if (access(kPromtool, X_OK) != 0) {
    JOV_SKIP_OR_FAIL_IN_CI(std::string(kPromtool) + " is missing: scripts/install-deps installs it (Debian's prometheus)");
  }
  // The process number keeps test processes running side by side from writing over each other's
  // file.
  const fs::path file = fs::temp_directory_path() / ("jov-metrics-" + std::to_string(getpid()) + ".txt");
  testing_support::WriteFileBytes(file, reply->body);
  // The tool reads the metrics from its standard input. popen passes on only standard output, so
  // errors are joined to it to show up in the failure message.
  const std::string command = std::string(kPromtool) + " check metrics < " + file.string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) said.append(buffer, got);
  // The output has been read to its end by now, so the tool was never cut off while writing. The
  // status is 0 only if the command ended normally with exit code 0.
  const int status = pclose(pipe);
  std::filesystem::remove(file);
  EXPECT_EQ(status, 0) << said << "\n" << reply->body;
}

}  // namespace
