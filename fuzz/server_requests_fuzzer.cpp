// Whole HTTP requests, as any client on the network may send them, through
// the server's own front (libmicrohttpd's parsing, the framing checks, the
// body limits, the form and multipart parsing) and its routes: downloads
// by list index, log folder announcements, log uploads, the client and
// manual downloads. Each input arrives on a fresh connection (a socket
// pair handed to the front). A live session is ready for every input: the
// text "@SID@" in the input stands for its id, so the fuzzer gets past the
// cookie check. Logins are refused before their password hash (the
// fuzzer's address is kept throttled): a hash costs a tenth of a second.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_card.h"
#include "server/common/metrics.h"
#include "server/common/request_log.h"
#include "server/http/http_front.h"
#include "server/routes/route_context.h"
#include "server/routes/router.h"

namespace {

struct Served {
  jov_server::ServerSettings settings;
  jov_server::ServerMetrics metrics{jov_server::RouteNames()};
  std::unique_ptr<jov_server::ServerContext> context;
  std::unique_ptr<jov_server::Router> router;
  std::unique_ptr<jov_server::HttpFront> front;
};

Served* g_served = nullptr;
std::size_t g_runs = 0;
// What the connections are said to come from (a documentation address: a
// loopback peer is a proxy, whose logins are not counted per address).
constexpr const char* kPeer = "192.0.2.1";

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void ThrottleTheFuzzer(jov_server::ServerContext& context) {
  for (int i = 0; i < 64; ++i) context.throttle.Failed("fuzzer", kPeer);
}

// Sends the input, ends the sending side, and reads the replies until the
// server closes the connection (or a second passes).
void Exchange(int fd, const std::string& input) {
  std::size_t sent = 0;
  char buffer[16384];
  bool shutDown = false;
  for (int rounds = 0; rounds < 200; ++rounds) {
    if (sent < input.size()) {
      const ssize_t n = send(fd, input.data() + sent, input.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
    } else if (!shutDown) {
      shutdown(fd, SHUT_WR);
      shutDown = true;
    }
    pollfd watch{fd, POLLIN, 0};
    if (poll(&watch, 1, 5) > 0) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN)) return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& root = fuzzing::ScratchFolder();
  fuzzing::WriteFile(root / "catalog" / "a.bin", "abc");
  fuzzing::WriteFile(root / "catalog" / "sub" / "c.bin", "hello\n");
  fuzzing::WriteFile(root / "client" / "jov-r.exe", "new client");
  fuzzing::WriteFile(root / "manual" / "manual.pdf", "%PDF-1.4");

  g_served = new Served;
  jov_server::ServerSettings& settings = g_served->settings;
  settings.catalog = root / "catalog";
  settings.database = root / "state.db";  // the embedded database, made here
  settings.logs = root / "logs";
  settings.client = root / "client" / "jov-r.exe";
  settings.clientVersion = 400;
  settings.manual = root / "manual" / "manual.pdf";
  settings.maxUpload = 4096;  // small, so that the size limit is reached too
  std::filesystem::create_directories(settings.logs);

  jov_server::SetRequestLogging(false);
  std::string error;
  std::unique_ptr<jov_server::Storage> storage = jov_server::OpenStorage(settings.database, error);
  if (!storage) __builtin_trap();
  // Keys of its own, so the console's routes are reached past their keys.
  const auto secrets = std::make_shared<const jov_server::ServiceSecrets>(jov_server::ServiceSecrets::Fresh());
  storage->UseAuditKeys(secrets);
  g_served->context =
      std::make_unique<jov_server::ServerContext>(settings, jov_server::ManifestRules(), std::move(storage),
                                                  g_served->metrics);
  g_served->context->secrets.Set(secrets);
  g_served->context->port = 8080;
  g_served->context->listenBase = "http://127.0.0.1:8080";
  ThrottleTheFuzzer(*g_served->context);
  g_served->router = std::make_unique<jov_server::Router>(*g_served->context);
  g_served->front = std::make_unique<jov_server::HttpFront>(g_served->context->settings, *g_served->router,
                                                             g_served->metrics);
  if (!g_served->front->Start(-1, error)) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  jov_server::ServerContext& context = *g_served->context;
  const std::optional<std::string> session =
      context.sessions.Create("JOV-1", "", context.SharedList(context.catalog.Scan().entries));
  if (!session) __builtin_trap();
  const std::string& id = *session;

  std::string input(reinterpret_cast<const char*>(data), size);
  ReplaceAll(input, "@SID@", id);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  if (g_served->front->AddConnection(pair[1], kPeer)) {
    Exchange(pair[0], input);
  } else {
    close(pair[1]);
  }
  close(pair[0]);
  context.sessions.End(id);

  if (++g_runs % 1000 == 0) {
    ThrottleTheFuzzer(context);
    // Stored logs pile up; start the store afresh now and then.
    std::error_code ignored;
    std::filesystem::remove_all(g_served->settings.logs, ignored);
    std::filesystem::create_directories(g_served->settings.logs, ignored);
  }
  return 0;
}
