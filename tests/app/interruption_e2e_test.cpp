// The real tool (console host) killed at the moments a user pulls the card
// or closes the lid: each file on the card stays old or whole new, and one
// complete run afterwards leaves exactly what an uninterrupted run would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "support/list_bytes.h"
#include "support/process.h"
#include "support/temp_card.h"
#include "support/test_server.h"

using testing_support::ListFile;
using testing_support::TestServer;

namespace {

namespace fs = std::filesystem;

constexpr int kKilled = 128 + 9;
const std::string kOldPassIni = "serial=123456789\r\npass=secret\r\n";
const std::string kOldManifest(284, 'm');

struct Interruption {
  const char* name;
  const char* variable;  // of the preloaded kill points
  const char* value;
  bool clientAnnounced = false;  // the first run gets a new client instead of the list
  // Killed in the middle of a write; nullopt: between two files, where the
  // files after them may or may not be arriving already.
  std::optional<bool> leavesTemporary = true;
};

// A list path ("\\" between folders) as the card's relative path.
std::string OnCard(std::string listPath) {
  for (char& c : listPath) c = c == '\\' ? '/' : c;
  return listPath;
}

std::set<std::string> FilesBelow(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
  }
  return files;
}

class InterruptionRun {
 public:
  InterruptionRun() {
    std::string pattern = (fs::temp_directory_path() / "jov-userdata-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    userData_ = pattern;
    fs::copy_file(JOV_E2E_BINARY, card.Root() / "jov-r");
    card.Write("first.bin", "old first");
    card.Write("data/big.bin", "old big");
    card.Write("notes.txt", "the user's own");
    card.Write("pass.ini", kOldPassIni);
    card.Write("ver.dat", kOldManifest);
    card.Write("logs/day1/a.log", "log a");

    server.On("/script/update.php", [this](const testing_support::RecordedRequest&, httplib::Response& response) {
      const std::string reply =
          announceClient ? "Client Update: " + server.Base() + "/files/client/jov-r" : testing_support::ListReply(files);
      response.set_content(reply, "application/octet-stream");
    });
    server.On("/files/client/jov-r", TestServer::Reply("NEWCLIENT" + std::string(256 * 1024, 'c')));
    server.On("/script/logsetdir.php", TestServer::Reply(""));
    server.On("/script/logupload.php", TestServer::Reply("OK"));
    server.On("/script/get.php", [this](const testing_support::RecordedRequest& request, httplib::Response& response) {
      const int index = std::stoi(request.body.substr(2));
      response.set_content(index < 0 ? "" : "BF" + files.at(index).content, "application/octet-stream");
    });
  }
  ~InterruptionRun() {
    std::error_code ignored;
    fs::remove_all(userData_, ignored);
  }

  testing_support::ProcessResult Run(const char* variable = nullptr, const char* value = nullptr) {
    testing_support::ProcessOptions options;
    options.workingDirectory = card.Root();
    options.environment = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"LC_ALL", "C"},
                           {"XDG_DATA_HOME", userData_.string()}};
    if (variable != nullptr) {
      options.environment["LD_PRELOAD"] = JOV_KILL_POINTS_LIBRARY;
      options.environment[variable] = value;
      // Under AddressSanitizer its runtime must otherwise come first.
      const char* asan = std::getenv("ASAN_OPTIONS");
      options.environment["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    }
    return testing_support::RunProcess(card.Root() / "jov-r", {"/b"}, options);
  }

  testing_support::TempCard card;
  TestServer server{JOV_TEST_SERVER_PORT};
  bool announceClient = false;
  const std::vector<ListFile> files = {{"first.bin", "new first"},
                                       {"data\\big.bin", "BIGFILE" + std::string(24 * 1024 * 1024, 'b')},
                                       {"second.bin", "new second"},
                                       {"data\\third.bin", "new third"}};

 private:
  fs::path userData_;
};

TEST(InterruptionE2eTest, KilledAnywhereTheCardStaysWholeAndTheNextRunCleansUp) {
  const Interruption interruptions[] = {
      {"while writing a large file", "JOV_KILL_WRITE_PREFIX", "BIGFILE"},
      {"between two files", "JOV_KILL_AFTER_RENAME", "second.bin", false, std::nullopt},
      {"while saving ver.dat", "JOV_KILL_WRITE_PREFIX", "first.bin"},  // the manifest's first record
      {"while saving pass.ini", "JOV_KILL_WRITE_PREFIX", "serial=123456789"},
      {"while writing a new client", "JOV_KILL_WRITE_PREFIX", "NEWCLIENT", true},
  };
  for (const Interruption& interruption : interruptions) {
    SCOPED_TRACE(interruption.name);
    InterruptionRun run;
    run.announceClient = interruption.clientAnnounced;

    const auto killed = run.Run(interruption.variable, interruption.value);
    ASSERT_EQ(killed.exitStatus, kKilled) << killed.out << killed.err;

    // Every file is the old one or the whole new one; the tool is untouched.
    std::map<std::string, std::string> olds = {{"first.bin", "old first"}, {"data/big.bin", "old big"}},
                                       news;
    for (const ListFile& file : run.files) news[OnCard(file.path)] = file.content;
    for (const ListFile& file : run.files) {
      const std::string path = OnCard(file.path);
      if (!run.card.Exists(path)) continue;
      const std::string now = run.card.Read(path);
      EXPECT_TRUE(now == news[path] || (olds.count(path) != 0 && now == olds[path])) << path << ": " << now.size();
    }
    const std::string manifest = run.card.Read("ver.dat");
    EXPECT_TRUE(manifest == kOldManifest || manifest == testing_support::Manifest(run.files)) << manifest.size();
    const std::string login = run.card.Read("pass.ini");
    EXPECT_TRUE(login == kOldPassIni || (login.rfind("serial=123456789\r\npass_protected=", 0) == 0 &&
                                         login.ends_with("\r\n") && login.find("secret") == std::string::npos))
        << login;
    EXPECT_EQ(run.card.Read("notes.txt"), "the user's own");
    EXPECT_FALSE(run.card.Exists("new_jov-r"));
    if (interruption.leavesTemporary) {
      EXPECT_EQ(!testing_support::ToolTemporariesBelow(run.card.Root()).empty(), *interruption.leavesTemporary);
    }

    // One complete run: exactly the listed files, the manifest, the login,
    // the tool and what the user kept. (A run that finds every file current
    // downloads nothing and so leaves the manifest as it found it.)
    run.announceClient = false;
    const auto complete = run.Run();
    EXPECT_EQ(complete.exitStatus, 0) << complete.out << complete.err;
    EXPECT_EQ(FilesBelow(run.card.Root()),
              (std::set<std::string>{"jov-r", "notes.txt", "first.bin", "data/big.bin", "second.bin",
                                     "data/third.bin", "ver.dat", "pass.ini"}));
    for (const ListFile& file : run.files) EXPECT_EQ(run.card.Read(OnCard(file.path)), file.content) << file.path;
    const std::string finalManifest = run.card.Read("ver.dat");
    EXPECT_TRUE(finalManifest == testing_support::Manifest(run.files) || finalManifest == kOldManifest);
  }
}

}  // namespace
