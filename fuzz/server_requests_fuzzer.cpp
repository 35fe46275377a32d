// Whole HTTP requests, as any client on the network may send them, through
// cpp-httplib's parsing and the server's own handlers: downloads by list
// index, log folder announcements, log uploads (multipart forms) and the
// client and manual downloads. A live session is ready for every input:
// the text "@SID@" in the input stands for its id, so the fuzzer gets past
// the cookie check. The login requests are answered before routing: their
// password hash costs a tenth of a second and their parsing is httplib's.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_card.h"
#include "server/handlers.h"
#include "server/request_log.h"
#include "server/update_server.h"

namespace {

// The request comes from the input; the reply goes nowhere.
class FuzzedStream : public httplib::Stream {
 public:
  explicit FuzzedStream(const std::string& input) : input_(input) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, std::size_t size) override {
    const std::size_t n = std::min(size, input_.size() - offset_);
    input_.copy(ptr, n, offset_);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, std::size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8080;
  }
  socket_t socket() const override { return 0; }

 private:
  const std::string& input_;
  std::size_t offset_ = 0;
};

class FuzzedServer : public httplib::Server {
 public:
  void Process(FuzzedStream& stream) {
    bool closed = false;
    process_request(stream, true, closed, nullptr);
  }
};

struct Served {
  jov_server::ServerSettings settings;
  std::unique_ptr<jov_server::ServerContext> context;
  FuzzedServer http;
};

Served* g_served = nullptr;
std::size_t g_runs = 0;

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& root = fuzzing::ScratchFolder();
  fuzzing::WriteFile(root / "catalog" / "a.bin", "abc");
  fuzzing::WriteFile(root / "catalog" / "sub" / "c.bin", "hello\n");
  fuzzing::WriteFile(root / "client" / "jov-r.exe", "new client");
  fuzzing::WriteFile(root / "manual" / "manual.pdf", "%PDF-1.4");
  fuzzing::WriteFile(root / "accounts", "");

  g_served = new Served;
  jov_server::ServerSettings& settings = g_served->settings;
  settings.catalog = root / "catalog";
  settings.accounts = root / "accounts";
  settings.logs = root / "logs";
  settings.client = root / "client" / "jov-r.exe";
  settings.clientVersion = 400;
  settings.manual = root / "manual" / "manual.pdf";
  settings.maxUpload = 4096;  // small, so that the size limit is reached too
  std::filesystem::create_directories(settings.logs);

  jov_server::SetRequestLogging(false);
  g_served->context = std::make_unique<jov_server::ServerContext>(settings, jov_server::ManifestRules());
  g_served->context->port = 8080;
  jov_server::InstallHandlers(g_served->http, *g_served->context);
  g_served->http.set_logger(jov_server::LogRequest);
  g_served->http.set_payload_max_length(settings.maxUpload + jov_server::kMaxFormBody);
  g_served->http.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    if (request.path == jov_server::kPathUpdateCheck || request.path == jov_server::kPathManual) {
      response.set_content("skipped", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  jov_server::ServerContext& context = *g_served->context;
  const std::string id =
      context.sessions.Create("JOV-1", context.SharedList(context.catalog.Scan().entries));

  std::string input(reinterpret_cast<const char*>(data), size);
  ReplaceAll(input, "@SID@", id);
  FuzzedStream stream(input);
  g_served->http.Process(stream);
  context.sessions.End(id);

  // Stored logs pile up; start the store afresh now and then.
  if (++g_runs % 1000 == 0) {
    std::error_code ignored;
    std::filesystem::remove_all(g_served->settings.logs, ignored);
    std::filesystem::create_directories(g_served->settings.logs, ignored);
  }
  return 0;
}
