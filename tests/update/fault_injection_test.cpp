// Faults of the network, the server and the card during a whole update,
// against a real server on 127.0.0.1 and a real temporary card. Every case
// checks what the user is told, that the run ends in bounded time, that no
// file that was whole before is damaged, that no half-written file sits
// under a final name, and that no log is gone that the server did not take.
#include <gtest/gtest.h>
#include <sodium.h>

#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_seams.h"
#include "job/update_job.h"
#include "net/http_transfer.h"
#include "net/server_requests.h"
#include "support/list_bytes.h"
#include "support/raw_responder.h"
#include "support/recording_window.h"
#include "support/temp_card.h"
#include "support/test_server.h"
#include "text/utf.h"
#include "update/self_update.h"
#include "update/update_check.h"

using testing_support::ListFile;
using testing_support::RecordedRequest;
using testing_support::TestServer;
namespace fs = std::filesystem;

namespace {

const std::u16string kCannotConnect = u"Cannot connect to server";
const std::u16string kInvalid = u"Invalid Response from server";
const std::u16string kDownload1 = u"Download cannot be completed (1)";
const std::u16string kFailed = u"Update failed";
const std::u16string kComplete = u"Update complete";
const std::u16string kErrorDownloading = u"Error downloading data";

const std::string kOldTarget = "the old target, whole";
const std::string kOldManifest = std::string(284, 'm');
const std::string kOldLogin = "serial=1\r\npass=old\r\n";
const std::string kLog = std::string(256 * 1024, 'L');  // large enough to be cut while sent
const std::string kRunningClient = "the running client, whole";
constexpr std::size_t kHuge = 3'000'000'000u;  // more than the signed 32-bit length holds
constexpr std::size_t kBeyond32Bits = 5'000'000'000u;

// The list of every case: the first file is missing on the card, the
// second (the target of most faults) is on it in an older form.
std::vector<ListFile> StandardFiles() {
  return {{"first.bin", "first, new"}, {"target.bin", std::string(100 * 1024, 'n')}, {"after.bin", "after"}};
}

// The thread's file access as a user without root's override: mode bits
// hold root back as well. Capabilities belong to the thread; the server's
// threads keep theirs. Without root there is nothing to drop.
class NoFileAccessOverride {
 public:
  NoFileAccessOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    active_ = syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~NoFileAccessOverride() {
    if (active_) syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

void SetModeEverywhere(const fs::path& root, bool writable) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_symlink()) continue;
    fs::permissions(entry.path(), entry.is_directory() ? (writable ? fs::perms(0755) : fs::perms(0555))
                                                       : (writable ? fs::perms(0644) : fs::perms(0444)));
  }
  fs::permissions(root, writable ? fs::perms(0755) : fs::perms(0555));
}

// A reply of `declared` bytes of which only `sent` arrive before the
// connection is dropped.
void CutReply(httplib::Response& response, std::string sent, std::size_t declared) {
  response.set_content_provider(declared, "application/octet-stream",
                                [sent = std::move(sent)](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                  if (offset == 0) return sink.write(sent.data(), sent.size());
                                  return false;
                                });
}

// A reply that sends `sent` and then nothing for `silence`.
void StallingReply(httplib::Response& response, std::string sent, std::chrono::milliseconds silence) {
  response.set_content_provider(sent.size() + 1000, "application/octet-stream",
                                [sent = std::move(sent), silence](std::size_t offset, std::size_t,
                                                                  httplib::DataSink& sink) {
                                  if (offset == 0) return sink.write(sent.data(), sent.size());
                                  std::this_thread::sleep_for(silence);
                                  return false;
                                });
}

// The signed new client a 'C' reply points at, signed by a key the tool is
// made to trust for the case: only the cut can keep it from being started.
std::string SignedNewClient() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(publicKey, secretKey);
  char hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
  sodium_bin2hex(hex, sizeof hex, publicKey, sizeof publicKey);
  self_update_testing::SetExpectedSigner(hex);

  const std::string program = "\x7f" "ELF new client " + std::string(200 * 1024, '\xa5');
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(program.data()), program.size(),
                       secretKey);
  return program + std::string(reinterpret_cast<const char*>(signature), sizeof signature) + "JOVSIG01";
}

bool RestartRequested(const testing_support::RecordingWindow& window) {
  for (const auto& m : window.Messages()) {
    if (m.message == WM_CLIENT_RESTART) return true;
  }
  return false;
}

// One card, one server, one update.
struct Update {
  testing_support::TempCard card;
  // Before the server, which answers from them: a request the tool gave
  // up may still be answered while the fixture ends.
  std::vector<ListFile> files = StandardFiles();
  std::map<int, TestServer::Handler> getReplies;  // by list index
  std::optional<TestServer::Handler> listReply;
  TestServer server;
  testing_support::RecordingWindow window;
  UpdateJob job;

  Update() {
    testing_support::PointRequestsAt(server);
    setenv("XDG_DATA_HOME", (card.Root() / ".userdata").c_str(), 1);
    job.window = &window;
    job.serial = u"123456789";
    job.password = u"pw";
    const std::u16string exe = Utf8ToUtf16((card.Root() / "jov-r").string());
    std::copy(exe.begin(), exe.end(), job.exePath);

    card.Write("target.bin", kOldTarget);
    card.Write("ver.dat", kOldManifest);
    card.Write("pass.ini", kOldLogin);
    card.Write("logs/device.log", kLog);
    card.Write("jov-r", kRunningClient);

    server.On("/script/update.php", [this](const RecordedRequest& request, httplib::Response& response) {
      if (listReply) return (*listReply)(request, response);
      response.set_content(testing_support::ListReply(files), "application/octet-stream");
    });
    server.On("/script/logupload.php", TestServer::Reply("OK"));
    server.On("/script/logsetdir.php", TestServer::Reply("OK"));
    server.On("/script/get.php", [this](const RecordedRequest& request, httplib::Response& response) {
      const int index = std::stoi(request.body.substr(2));
      if (getReplies.count(index)) return getReplies[index](request, response);
      if (index >= 0) response.set_content("BF" + files.at(index).content, "application/octet-stream");
    });
  }

  std::vector<std::u16string> BoxTexts() const {
    std::vector<std::u16string> texts;
    for (const auto& box : window.Boxes()) texts.push_back(box.text);
    return texts;
  }

  // The bytes of every log file the server was sent in full, by name.
  std::map<std::string, std::string> LogsTaken() const {
    std::map<std::string, std::string> taken;
    for (const auto& request : server.RequestsTo("/script/logupload.php")) {
      if (!request.parts.empty()) taken[request.parts[0].filename] = request.parts[0].content;
    }
    return taken;
  }
};

// What must hold after every case whose card is still there.
void ExpectCardSound(const Update& u, const std::map<std::string, std::string>& logsTaken, const std::string& name) {
  SCOPED_TRACE(name);
  // No fault ever reaches the running client or leaves a new one to start.
  EXPECT_EQ(u.card.Read("jov-r"), kRunningClient);
  EXPECT_FALSE(u.card.Exists("new_jov-r"));
  EXPECT_FALSE(RestartRequested(u.window));
  // The target is the old file or the complete new one, never a piece.
  const std::string target = u.card.Read("target.bin");
  EXPECT_TRUE(target == kOldTarget || target == u.files[1].content) << target.size() << " bytes";
  EXPECT_EQ(testing_support::ToolTemporariesBelow(u.card.Root()), std::vector<std::string>{}) << "left behind";
  // A file the list names is either absent or whole.
  for (const auto& listed : u.files) {
    if (listed.path != "target.bin" && u.card.Exists(listed.path)) {
      EXPECT_EQ(u.card.Read(listed.path), listed.content) << listed.path;
    }
  }
  // A log is gone from the card only when the server has all of its bytes.
  if (!u.card.Exists("logs/device.log")) {
    ASSERT_EQ(logsTaken.count("device.log"), 1u) << "log deleted but never delivered";
    EXPECT_EQ(logsTaken.at("device.log"), kLog);
  } else {
    EXPECT_EQ(u.card.Read("logs/device.log"), kLog);
  }
}

// A folder beside the card, for links that lead off it.
fs::path OutsideOf(const Update& u) { return u.card.Root().parent_path() / (u.card.Root().filename().string() + "-outside"); }

struct Fault {
  std::string name;
  std::function<void(Update&)> arrange;
  std::vector<std::u16string> boxes;
  bool saved = false;  // ver.dat and pass.ini rewritten (a successful update with downloads)
};

TEST(FaultInjectionTest, NetworkAndServerFaults) {
  const auto getReply = [](int index, TestServer::Handler handler) {
    return [index, handler](Update& u) { u.getReplies[index] = handler; };
  };
  const Fault faults[] = {
      {"connection dropped in the middle of a file",
       getReply(1, [](const RecordedRequest&, httplib::Response& r) { CutReply(r, "BF" + std::string(4096, 'n'), 2 + 100 * 1024); }),
       {kDownload1, kFailed}},
      {"connection dropped in the middle of the update list",
       [](Update& u) {
         u.listReply = [&u](const RecordedRequest&, httplib::Response& r) {
           const std::string list = testing_support::ListReply(u.files);
           CutReply(r, list.substr(0, 300), list.size());
         };
       },
       {kCannotConnect}},
      {"connection dropped in the middle of the new client",
       [](Update& u) {
         const std::string newClient = SignedNewClient();
         u.listReply = [&u](const RecordedRequest&, httplib::Response& r) {
           r.set_content("Client Update: " + u.server.Base() + "/files/client/jov-r", "text/plain");
         };
         u.server.On("/files/client/jov-r", [newClient](const RecordedRequest&, httplib::Response& r) {
           CutReply(r, newClient.substr(0, newClient.size() / 2), newClient.size());
         });
       },
       {kErrorDownloading}},
      {"server stops sending in the middle of a file",
       getReply(1, [](const RecordedRequest&, httplib::Response& r) { StallingReply(r, "BF" + std::string(100, 'n'), std::chrono::milliseconds(3000)); }),
       {kDownload1, kFailed}},
      {"server stops sending the update list",
       [](Update& u) {
         u.listReply = [](const RecordedRequest&, httplib::Response& r) { StallingReply(r, "L0", std::chrono::milliseconds(3000)); };
       },
       {kCannotConnect}},
      {"file announcing 3 GB",
       getReply(1, [](const RecordedRequest&, httplib::Response& r) { CutReply(r, "BF" + std::string(4096, 'n'), kHuge); }),
       {kDownload1, kFailed}},
      {"file announcing more than 32 bits can count",
       getReply(1, [](const RecordedRequest&, httplib::Response& r) { CutReply(r, "BF" + std::string(4096, 'n'), kBeyond32Bits); }),
       {kDownload1, kFailed}},
      {"update list announcing more than 32 bits can count",
       [](Update& u) {
         u.listReply = [&u](const RecordedRequest&, httplib::Response& r) {
           CutReply(r, testing_support::ListReply(u.files), kBeyond32Bits);
         };
       },
       {kCannotConnect}},
      {"unsafe path in the list",
       [](Update& u) { u.files[2].path = "sub\\..\\..\\escaped.bin"; },
       {kInvalid}},
  };

  for (const Fault& fault : faults) {
    Update u;
    fault.arrange(u);
    const fs::path outside = u.card.Root().parent_path() / "escaped.bin";

    // The stall limits are read when the transfers are made, inside the run.
    http_transfer_testing::SetStallLimits(5, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunUpdateJob(&u.job), 0) << fault.name;
    const auto took = std::chrono::steady_clock::now() - start;
    http_transfer_testing::SetStallLimits(30, 60);
    self_update_testing::SetExpectedSigner("");

    // A dropped or stalled download is tried four times in all, 3.5 s of
    // waits between: the run still ends well within bounds.
    EXPECT_LT(took, std::chrono::seconds(20)) << fault.name;
    EXPECT_EQ(u.BoxTexts(), fault.boxes) << fault.name;
    EXPECT_EQ(u.card.Read("ver.dat"), kOldManifest) << fault.name;
    EXPECT_EQ(u.card.Read("pass.ini"), kOldLogin) << fault.name;
    EXPECT_FALSE(fs::exists(outside)) << fault.name;
    ExpectCardSound(u, u.LogsTaken(), fault.name);
    if (fault.boxes.size() == 1) {
      // Refused before the list was worked through: no log sent, no download asked for.
      EXPECT_TRUE(u.server.RequestsTo("/script/logupload.php").empty()) << fault.name;
      EXPECT_TRUE(u.server.RequestsTo("/script/get.php").empty()) << fault.name;
      EXPECT_FALSE(u.card.Exists("first.bin")) << fault.name;
    } else {
      // The end request follows the failed download.
      EXPECT_EQ(u.server.RequestsTo("/script/get.php").back().body, "f=-1") << fault.name;
      EXPECT_EQ(u.card.Read("first.bin"), u.files[0].content) << fault.name;
    }
  }
}

// The tool is still sending a log when the connection breaks: the server
// has not taken it, so it stays on the card, and the update goes on.
TEST(FaultInjectionTest, ConnectionDroppedWhileALogIsSent) {
  testing_support::TempCard card;
  const std::vector<ListFile> files = StandardFiles();
  testing_support::RawResponder responder([&files](const testing_support::RawRequest& request) {
    if (request.path == "/script/update.php") return testing_support::RawReply(testing_support::ListReply(files));
    if (request.path == "/script/get.php") {
      const int index = std::stoi(request.body.substr(2));
      return testing_support::RawReply(index < 0 ? "" : "BF" + files.at(index).content);
    }
    return testing_support::RawReply("OK");
  });
  responder.DropWhileReceiving("/script/logupload.php", 4096);
  server_requests_testing::SetServerBase(responder.Base());
  setenv("XDG_DATA_HOME", (card.Root() / ".userdata").c_str(), 1);

  card.Write("target.bin", kOldTarget);
  card.Write("logs/device.log", kLog);
  testing_support::RecordingWindow window;
  UpdateJob job;
  job.window = &window;
  job.serial = u"123456789";
  job.password = u"pw";
  const std::u16string exe = Utf8ToUtf16((card.Root() / "jov-r").string());
  std::copy(exe.begin(), exe.end(), job.exePath);

  EXPECT_EQ(RunUpdateJob(&job), 0);
  ASSERT_EQ(window.Boxes().size(), 1u);
  EXPECT_EQ(window.Boxes()[0].text, kComplete);
  EXPECT_EQ(card.Read("logs/device.log"), kLog);
  EXPECT_EQ(card.Read("target.bin"), files[1].content);
  std::vector<std::string> paths;
  for (const auto& request : responder.Requests()) paths.push_back(request.path + " " + (request.path == "/script/get.php" ? request.body : ""));
  EXPECT_EQ(paths, (std::vector<std::string>{"/script/update.php ", "/script/logupload.php ", "/script/get.php f=0",
                                             "/script/get.php f=1", "/script/get.php f=2", "/script/get.php f=-1"}));
}

TEST(FaultInjectionTest, CardFaults) {
  const Fault faults[] = {
      {"read-only card",
       [](Update& u) {
         (void)u;  // the mode is set right before the run, after the card is filled
       },
       {u"Cannot create file (1)", kFailed}},
      {"card folder disappears in the middle of the update",
       [](Update& u) {
         u.getReplies[1] = [&u](const RecordedRequest&, httplib::Response& r) {
           // The card is pulled once the first file is on it (the
           // downloads overlap: the first may still be under way).
           for (int i = 0; i < 500 && !u.card.Exists("first.bin"); ++i) {
             std::this_thread::sleep_for(std::chrono::milliseconds(10));
           }
           // Other files may be arriving into the card meanwhile: what
           // they add while it is emptied goes with it.
           std::error_code ignored;
           for (int i = 0; i < 100 && fs::exists(u.card.Root()); ++i) fs::remove_all(u.card.Root(), ignored);
           r.set_content("BF" + u.files[1].content, "application/octet-stream");
         };
       },
       {u"Cannot create file (2)", kFailed}},
      {"symbolic links in the log folder",
       [](Update& u) {
         const fs::path outside = OutsideOf(u);
         testing_support::WriteFileBytes(outside / "kept.txt", "outside");
         fs::create_directory_symlink(outside, u.card.Root() / "logs" / "linked");
         fs::create_symlink(outside / "kept.txt", u.card.Root() / "logs" / "linked.txt");
       },
       {kComplete}, true},
  };

  for (const Fault& fault : faults) {
    Update u;
    fault.arrange(u);
    const bool readOnly = fault.name == "read-only card";
    const bool pulled = fault.name.find("disappears") != std::string::npos;
    const fs::path outside = OutsideOf(u);

    {
      std::optional<NoFileAccessOverride> asUser;
      if (readOnly) {
        SetModeEverywhere(u.card.Root(), false);
        asUser.emplace();
      }
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(RunUpdateJob(&u.job), 0) << fault.name;
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << fault.name;
    }
    if (readOnly) SetModeEverywhere(u.card.Root(), true);

    EXPECT_EQ(u.BoxTexts(), fault.boxes) << fault.name;
    EXPECT_EQ(u.server.RequestsTo("/script/get.php").back().body, "f=-1") << fault.name;
    if (pulled) {
      // Nothing was written anywhere else instead.
      EXPECT_FALSE(fs::exists(u.card.Root())) << fault.name;
      EXPECT_FALSE(fs::exists(u.card.Root().parent_path() / "target.bin"));
      continue;
    }
    ExpectCardSound(u, u.LogsTaken(), fault.name);
    if (fault.saved) {
      EXPECT_EQ(u.card.Read("ver.dat"), testing_support::Manifest(u.files)) << fault.name;
    } else {
      EXPECT_EQ(u.card.Read("ver.dat"), kOldManifest) << fault.name;
      EXPECT_EQ(u.card.Read("pass.ini"), kOldLogin) << fault.name;
    }
    if (fs::exists(outside)) {
      EXPECT_EQ(testing_support::ReadFileBytes(outside / "kept.txt"), "outside");
      EXPECT_TRUE(fs::is_symlink(u.card.Root() / "logs" / "linked"));
      EXPECT_TRUE(fs::is_symlink(u.card.Root() / "logs" / "linked.txt"));
      fs::remove_all(outside);
    }
  }
}

// The card fills up while the manifest is written, after every file has
// been downloaded: the downloads stand, and the old ver.dat stays whole
// (the next update tests the files against it again) instead of a cut one.
TEST(FaultInjectionTest, CardFillsUpWhileTheManifestIsSaved) {
  Update u;
  u.files.clear();
  for (int i = 0; i < 10; ++i) u.files.push_back({"file" + std::to_string(i) + ".bin", "content " + std::to_string(i)});
  u.card.Write("logs/device.log", "short log");

  // A file size limit stands in for the full card: ten records (2840
  // bytes) do not fit, each file and the login do.
  signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  getrlimit(RLIMIT_FSIZE, &previous);
  rlimit limited = previous;
  limited.rlim_cur = 2000;
  setrlimit(RLIMIT_FSIZE, &limited);
  RunUpdateJob(&u.job);
  setrlimit(RLIMIT_FSIZE, &previous);

  EXPECT_EQ(u.BoxTexts(), std::vector<std::u16string>{kComplete});
  EXPECT_EQ(u.card.Read("ver.dat"), kOldManifest);
  for (const auto& file : u.files) EXPECT_EQ(u.card.Read(file.path), file.content);
  EXPECT_EQ(testing_support::ToolTemporariesBelow(u.card.Root()), std::vector<std::string>{});
}

}  // namespace
