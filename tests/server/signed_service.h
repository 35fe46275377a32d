// A signed service as a maker sets one up and an old card, for the tests
// of signed releases end to end: the tool built with the tests' root keys,
// the server's commands and jov-sign run as a maker runs them, the freshness
// key in the service's secrets file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "support/process.h"
#include "support/temp_card.h"
#include "trust/signed_document.h"

namespace server_testing {

namespace fs = std::filesystem;

inline constexpr const char* kCardSerial = "123456789";
inline constexpr const char* kCardPassword = "e2e-password-7";

// Two blocks of 128 bytes with one MD5 (Wang and Yu's collision): a file
// made to pass a check by MD5 alone.
inline std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}
inline const std::string kMd5TwinA = Unhex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab58712467eab4004583eb8fb7f8955ad340609f4b30283e488832571415a085125e8f7cdc99f"
    "d91dbdf280373c5bd8823e3156348f5bae6dacd436c919c6dd53e2b487da03fd02396306d248cda0e99f33420f577ee8ce54b67080a80d1e"
    "c69821bcb6a8839396f9652b6ff72a70");
inline const std::string kMd5TwinB = Unhex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab50712467eab4004583eb8fb7f8955ad340609f4b30283e4888325f1415a085125e8f7cdc99f"
    "d91dbd7280373c5bd8823e3156348f5bae6dacd436c919c6dd53e23487da03fd02396306d248cda0e99f33420f577ee8ce54b67080280d1e"
    "c69821bcb6a8839396f965ab6ff72a70");

inline const std::vector<std::string> kRootSecretKeys = {JOV_TEST_ROOT_SECRET_KEYS};

inline std::string PublicFileOf(const std::string& secretKeyFile) {
  return secretKeyFile.substr(0, secretKeyFile.size() - 4) + ".pub";
}

// The floor's file in a profile: named by the first root key the tool trusts.
inline fs::path ProfileFloorFile(const fs::path& stateHome) {
  std::string hex = testing_support::ReadFileBytes(PublicFileOf(kRootSecretKeys[0]));
  hex.resize(64);
  trust::PublicKey key;
  EXPECT_TRUE(trust::FromHex(hex, key.data(), key.size()));
  return stateHome / "jov-r" / ("floor-" + trust::KeyIdOf(key) + ".txt");
}

// Every file of the card with its bytes, the tool's own and the profile's
// left out.
inline std::map<std::string, std::string> CardFiles(const testing_support::TempCard& card) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(card.Root())) {
    const std::string relative = fs::relative(entry.path(), card.Root()).generic_string();
    if (!entry.is_regular_file() || relative == "jov-r" || relative.rfind(".userdata", 0) == 0) continue;
    files[relative] = testing_support::ReadFileBytes(entry.path());
  }
  return files;
}

// The service as a maker sets it up: release 1 ("spring") made from
// `files`, signed by both release keys, followed by the group "default".
class SignedService {
 public:
  explicit SignedService(const std::vector<std::pair<std::string, std::string>>& files) {
    Command({"secrets", "init", "--secrets", Secrets()});
    const testing_support::ProcessResult account = testing_support::RunProcess(
        "/bin/sh", {"-c", "printf '%s\\n' \"$0\" | \"$1\" add-account --database \"$2\" --secrets \"$3\" \"$4\"",
                    kCardPassword, JOV_SERVER_BINARY, Db(), Secrets(), kCardSerial},
        {});
    EXPECT_EQ(account.exitStatus, 0) << account.err;
    const std::string rotated = Command({"secrets", "rotate", "--secrets", Secrets(), "--freshness"});
    // "freshness-key KEY-ID PUBLIC-KEY"
    const std::size_t line = rotated.find("freshness-key ");
    const std::size_t key = line == std::string::npos ? line : rotated.find(' ', line + 14);
    EXPECT_NE(key, std::string::npos) << rotated;
    if (key != std::string::npos) freshnessPublic_ = rotated.substr(key + 1, 64);
    for (const char* name : {"release-1", "release-2"}) {
      Sign({"keygen", Keys(name + std::string(".key")), Keys(name + std::string(".pub"))});
    }
    Root(1, {kRootSecretKeys[0], kRootSecretKeys[1]});
    ReleaseFrom("spring", files);
    SignRelease("spring", {"release-1", "release-2"});
    Command({"group", "follow", "default", "spring", "--database", Db()});
  }

  // Runs jov-update-server with the service's secrets file; a failure
  // fails the test.
  std::string Command(std::vector<std::string> arguments, bool mustSucceed = true) {
    if (std::find(arguments.begin(), arguments.end(), "--secrets") == arguments.end()) {
      arguments.insert(arguments.end(), {"--secrets", Secrets()});
    }
    const testing_support::ProcessResult result = testing_support::RunProcess(JOV_SERVER_BINARY, arguments, {});
    if (mustSucceed) {
      EXPECT_EQ(result.exitStatus, 0) << result.err;
    }
    return result.out + result.err;
  }
  std::string Sign(std::vector<std::string> arguments) {
    const testing_support::ProcessResult result = testing_support::RunProcess(JOV_SIGN_TOOL, arguments, {});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return result.out;
  }

  // A root of `version` naming the three root keys (two must sign), both
  // release keys and the service's freshness key, signed by `signers`.
  void Root(int version, const std::vector<std::string>& signers) {
    const std::string file = Keys("root-" + std::to_string(version) + ".txt");
    fs::remove(file);
    std::string rootKeys = "2:";
    for (const std::string& secret : kRootSecretKeys) rootKeys += PublicFileOf(secret) + ",";
    rootKeys.pop_back();
    Sign({"root-make", file, "--version", std::to_string(version), "--expires-days", "365", "--root", rootKeys,
          "--release", "2:" + Keys("release-1.pub") + "," + Keys("release-2.pub"), "--freshness",
          "1:" + freshnessPublic_});
    for (const std::string& signer : signers) Sign({"document-sign", signer, file});
    Command({"root", "add", file, "--database", Db()});
  }

  void ReleaseFrom(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path from = folder_.Root() / ("from-" + name);
    for (const auto& [path, content] : files) {
      fs::create_directories((from / path).parent_path());
      testing_support::WriteFileBytes(from / path, content);
    }
    Command({"release", "create", "--database", Db(), "--store", Store(), "--from", from.string(), "--name", name});
  }

  void SignRelease(const std::string& name, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
      Command({"release", "sign", name, "--key", Keys(key + ".key"), "--database", Db(), "--secrets", Secrets()});
    }
  }

  // SQL straight on the service's database, as someone who took it would.
  void Sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Db().c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "") << " in " << statement;
    sqlite3_free(message);
    sqlite3_close(db);
  }

  // The stored copy of the file `path` of the release `name` (the content
  // store names it by its SHA-256).
  fs::path StoredFile(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(Db().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT content FROM release_files WHERE path = ? ORDER BY release_id DESC LIMIT 1", -1,
                       &statement, nullptr);
    sqlite3_bind_text(statement, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    std::string content;
    if (sqlite3_step(statement) == SQLITE_ROW) content = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    EXPECT_FALSE(content.empty()) << path;
    // The content itself, never one of its smaller forms (zstd/, patch/).
    const fs::path stored = fs::path(Store()) / content.substr(0, 2) / content;
    if (fs::is_regular_file(stored)) return stored;
    ADD_FAILURE() << "no stored file for " << path;
    return {};
  }

  jov_server::ServerSettings Settings() const {
    jov_server::ServerSettings settings = folder_.Settings();
    settings.store = Store();
    settings.secrets = Secrets();
    settings.port = JOV_TEST_SERVER_PORT;
    return settings;
  }

  std::string Db() const { return folder_.AccountsFile().string(); }
  std::string Store() const { return (folder_.Root() / "store").string(); }
  std::string Secrets() const { return (folder_.Root() / "secrets").string(); }
  std::string Keys(const std::string& name) const { return (folder_.Root() / name).string(); }

 private:
  ServerFolder folder_;
  std::string freshnessPublic_;
};

// A card that holds an outdated engine, a current settings file and a log.
struct OldCard {
  testing_support::TempCard card;
  fs::path profile = card.Root() / ".userdata" / "state";
  // When set: the PC's certificate store, in place of the system's, for
  // this run only (a mount namespace of its own; root only).
  fs::path certificateStore;
  // `name`: the tool's file name on the card (the Windows tool's ends in .exe).
  explicit OldCard(const char* tool, const char* name = "jov-r") {
    fs::copy_file(tool, card.Root() / name);
    card.Write("pass.ini", std::string("serial=") + kCardSerial + "\r\npass=" + kCardPassword + "\r\n");
    card.Write("engine.bin", "old engine");
    card.Write("config/settings.ini", "mode=full");
    card.Write("logs/day1/a.log", "log a");
  }
  testing_support::ProcessResult Run(const std::string& flag = "/b") const {
    testing_support::ProcessOptions options;
    options.workingDirectory = card.Root();
    options.environment = {{"DISPLAY", std::nullopt},
                           {"WAYLAND_DISPLAY", std::nullopt},
                           {"LC_ALL", std::string("C")},
                           {"XDG_DATA_HOME", (card.Root() / ".userdata").string()},
                           {"XDG_STATE_HOME", profile.string()}};
    if (!certificateStore.empty()) {
      return testing_support::RunProcess(
          "/usr/bin/unshare", {"--mount", "/bin/sh", "-c",
                               "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec ./jov-r \"$1\"",
                               certificateStore.string(), flag},
          options);
    }
    return testing_support::RunProcess(card.Root() / "jov-r", {flag}, options);
  }
};

inline const std::vector<std::pair<std::string, std::string>> kSpring = {
    {"engine.bin", std::string(300000, 'e')}, {"config/settings.ini", "mode=full"}, {"twin.bin", kMd5TwinA}};

}  // namespace server_testing
