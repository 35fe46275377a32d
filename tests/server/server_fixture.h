// The real update server on 127.0.0.1, in a temporary folder of its own
// with a catalog, an accounts file and a log store, and the tool's own
// HTTP transfer to talk to it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "net/http_transfer.h"
#include "net/server_requests.h"
#include "server/auth/accounts.h"
#include "server/common/request_log.h"
#include "server/update_server.h"
#include "support/temp_card.h"
#include "text/utf.h"

namespace server_testing {

inline constexpr const char* kSerial = "JOV-000123";
// Characters that must survive the form encoding on their way in.
inline constexpr const char16_t* kPassword = u"s3cret &pwd=x%41+";

class ServerFolder {
 public:
  ServerFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "jov-server-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    root_ = pattern;
    std::filesystem::create_directories(Catalog());
  }
  ~ServerFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ServerFolder(const ServerFolder&) = delete;
  ServerFolder& operator=(const ServerFolder&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path Catalog() const { return root_ / "catalog"; }
  std::filesystem::path Logs() const { return root_ / "logs"; }
  // The SQLite database that holds the accounts and the rest of the state.
  std::filesystem::path AccountsFile() const { return root_ / "state.db"; }

  void WriteCatalogFile(const std::string& relative, const std::string& content) const {
    std::filesystem::create_directories((Catalog() / relative).parent_path());
    testing_support::WriteFileBytes(Catalog() / relative, content);
  }

  jov_server::ServerSettings Settings() const {
    jov_server::ServerSettings settings;
    settings.catalog = Catalog();
    settings.database = AccountsFile();
    settings.logs = Logs();
    settings.port = 0;
    return settings;
  }

 private:
  std::filesystem::path root_;
};

// Starts the server with `settings` and serves until destroyed.
class RunningServer {
 public:
  explicit RunningServer(jov_server::ServerSettings settings) : server_(std::move(settings)) {
    jov_server::SetRequestLogging(false);
    signal(SIGPIPE, SIG_IGN);  // as the server's own main does: a peer that leaves ends no process
    std::string error;
    if (!server_.Start(error)) throw std::runtime_error("server did not start: " + error);
    thread_ = std::thread([this] { server_.Run(); });
  }
  ~RunningServer() {
    server_.Stop();
    thread_.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  jov_server::UpdateServer& Server() { return server_; }

 private:
  jov_server::UpdateServer server_;
  std::thread thread_;
};

// A folder with one account and a catalog holding `files`, served.
struct ServedCatalog {
  using Files = std::vector<std::pair<std::string, std::string>>;
  using Adjust = std::function<void(jov_server::ServerSettings&)>;

  ServedCatalog(std::initializer_list<std::pair<std::string, std::string>> files, const Adjust& adjust = {})
      : ServedCatalog(Files(files), adjust) {}
  explicit ServedCatalog(const Files& files, const Adjust& adjust = {}) {
    std::string error;
    if (!jov_server::SetAccountPassword(folder.AccountsFile(), kSerial, Utf8(kPassword), error)) {
      throw std::runtime_error(error);
    }
    for (const auto& [path, content] : files) folder.WriteCatalogFile(path, content);
    jov_server::ServerSettings settings = folder.Settings();
    if (adjust) adjust(settings);
    server = std::make_unique<RunningServer>(settings);
  }

  static std::string Utf8(std::u16string_view text) { return {text.begin(), text.end()}; }

  ServerFolder folder;
  std::unique_ptr<RunningServer> server;
};

struct Reply {
  long status = 0;
  std::string body;
};

// One request on the tool's own transfer object, so cookies and encoding
// are exactly the tool's.
inline Reply Post(CHttpTransfer& transfer, const std::string& url, const std::u16string& parameters) {
  transfer.params.clear();
  transfer.AddParameter(parameters);
  transfer.SetUrlUtf8(url.c_str());
  Reply reply;
  EXPECT_EQ(transfer.Perform(), CURLE_OK) << url;
  reply.status = transfer.ResponseStatus();
  if (transfer.response != nullptr) reply.body.assign(transfer.response, transfer.responseLength);
  return reply;
}

inline Reply Get(CHttpTransfer& transfer, const std::string& url) {
  transfer.params.clear();
  return Post(transfer, url, u"");
}

// The log upload's form, as the tool sends it: the file's bytes and its name.
inline Reply Upload(CHttpTransfer& transfer, const std::string& url, const std::filesystem::path& file,
                    const std::string& name) {
  transfer.params.clear();
  CHttpTransfer* previous = g_logTransfer;
  g_logTransfer = &transfer;
  CHttpTransfer::AddFormPart("file", FormPartKind::kFile, file.c_str());
  CHttpTransfer::AddFormPart("name", FormPartKind::kText, name.c_str());
  g_logTransfer = previous;
  transfer.SetUrlUtf8(url.c_str());
  Reply reply;
  EXPECT_EQ(transfer.Perform(), CURLE_OK) << url;
  reply.status = transfer.ResponseStatus();
  if (transfer.response != nullptr) reply.body.assign(transfer.response, transfer.responseLength);
  return reply;
}

inline std::u16string LoginParameters(std::u16string_view serial = u"JOV-000123",
                                      std::u16string_view password = kPassword) {
  return UpdateCheckParameters(serial, password, true, false);
}

// The same login as a form body, for requests sent without the tool's
// transfer (headers of their own, raw connections).
inline std::string LoginForm() { return Utf16ToUtf8(LoginParameters()); }

}  // namespace server_testing
