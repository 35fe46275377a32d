// A real TLS-intercepting proxy (mitmproxy) between the tool and the
// service, whose certificate authority the PC trusts, as a company network
// sets one up: when it rewrites the list and a file in flight, the tool
// refuses and the card keeps what it had; when it passes the bytes as they
// are, the update goes through it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "signed_service.h"
#include "support/loopback_port.h"
#include "support/skip_in_ci.h"

using namespace server_testing;

namespace {

// mitmdump in front of the test server's port, terminating TLS on
// JOV_TEST_TLS_PORT with certificates of its own authority.
class InterceptingProxy {
 public:
  explicit InterceptingProxy(const fs::path& folder) : folder_(folder) {
    SetMode("pass");
    // The port is the tool's, fixed at its build. mitmdump binds it without
    // SO_REUSEADDR, so for a minute after an earlier run (its closed
    // connections wait in TIME_WAIT on that port), or while another test's
    // connection holds it as its own end, it cannot bind and ends: start it
    // again until that is over.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!Ready() && std::chrono::steady_clock::now() < deadline) {
      Start();
      for (int i = 0; i < 300 && pid_ > 0 && !Ready(); ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (pid_ <= 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  ~InterceptingProxy() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  bool Ready() const { return fs::exists(AuthorityFile()) && testing_support::LoopbackPortAccepts(JOV_TEST_TLS_PORT); }
  void SetMode(const std::string& mode) const { std::ofstream(ModeFile()) << mode << "\n"; }
  fs::path AuthorityFile() const { return folder_ / "mitm" / "mitmproxy-ca-cert.pem"; }
  std::string Log() const { return testing_support::ReadFileBytes(folder_ / "mitm.log"); }

 private:
  std::string ModeFile() const { return (folder_ / "rewrite-mode").string(); }

  void Start() {
    pid_ = fork();
    if (pid_ != 0) return;
    setenv("JOV_REWRITE_FILE", ModeFile().c_str(), 1);
    const std::string confdir = "confdir=" + (folder_ / "mitm").string();
    const std::string reverse = "reverse:http://127.0.0.1:" + std::to_string(JOV_TEST_SERVER_PORT);
    const std::string port = std::to_string(JOV_TEST_TLS_PORT);
    const std::string log = (folder_ / "mitm.log").string();
    freopen(log.c_str(), "w", stdout);
    freopen(log.c_str(), "a", stderr);
    execlp("mitmdump", "mitmdump", "--mode", reverse.c_str(), "--listen-host", "127.0.0.1", "--listen-port",
           port.c_str(), "--set", confdir.c_str(), "-s", JOV_REWRITE_ADDON, static_cast<char*>(nullptr));
    _exit(127);
  }

  fs::path folder_;
  pid_t pid_ = -1;
};

TEST(ServerSignedProxyE2eTest, RewritesInFlightAreRefusedAndBytesPassedThroughLand) {
  if (geteuid() != 0) JOV_SKIP_OR_FAIL_IN_CI("the PC's certificate store is replaced in a mount namespace: root only");
  SignedService service(kSpring);
  RunningServer server(service.Settings());
  const testing_support::TempCard scratch;
  InterceptingProxy proxy(scratch.Root());
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  // The PC trusts the proxy's authority beside the system's own.
  const fs::path store = scratch.Root() / "ca-certificates.crt";
  testing_support::WriteFileBytes(store, testing_support::ReadFileBytes("/etc/ssl/certs/ca-certificates.crt") +
                                             testing_support::ReadFileBytes(proxy.AuthorityFile()));

  const struct {
    const char* mode;
    const char* message;  // empty: the update succeeds
    bool cardUntouched;
  } cases[] = {
      {"list", "the server's list holds engine.bin, which the signed release does not hold", true},
      {"file", "The downloaded file does not match the update list: engine.bin", false},
      {"pass", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    proxy.SetMode(c.mode);
    OldCard old(JOV_E2E_SIGNED_TLS_BINARY);
    old.certificateStore = store;
    const std::map<std::string, std::string> before = CardFiles(old.card);
    const testing_support::ProcessResult update = old.Run();
    if (*c.message == '\0') {
      EXPECT_EQ(update.exitStatus, 0) << update.err << proxy.Log();
      EXPECT_EQ(old.card.Read("engine.bin"), std::string(300000, 'e'));
      EXPECT_TRUE(old.card.Exists("trust.dat"));
      continue;
    }
    EXPECT_EQ(update.exitStatus, 1);
    EXPECT_NE(update.err.find(c.message), std::string::npos) << update.err << proxy.Log();
    EXPECT_EQ(old.card.Read("engine.bin"), "old engine");
    if (c.cardUntouched) {
      EXPECT_EQ(CardFiles(old.card), before);
    }
  }
}

}  // namespace
