// The console's fixtures: a browser's part (its cookies and the forms'
// token) and a fleet with releases, a rollout and two operators, served.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <string_view>

#include "released_fleet.h"
#include "server/auth/api_tokens.h"
#include "server/common/clock.h"
#include "server/releases/rollout_start.h"

namespace server_testing {

// A browser's part: its cookies, the forms' token of the page it saw last.
class ConsoleClient {
 public:
  explicit ConsoleClient(int port) : client_("127.0.0.1", port) {}

  httplib::Result Get(const std::string& path) {
    auto result = client_.Get(path, Headers());
    Take(result);
    return result;
  }
  httplib::Result Post(const std::string& path, httplib::Params params, bool withToken = true) {
    if (withToken) params.emplace("csrf", csrf_);
    auto result = client_.Post(path, Headers(), params);
    Take(result);
    return result;
  }
  // Signs in as a person does: the form first, then the post.
  int SignIn(const std::string& name, const std::string& password) {
    EXPECT_EQ(Get("/console/login")->status, 200);
    return Post("/console/login", {{"name", name}, {"password", password}})->status;
  }
  std::map<std::string, std::string>& Cookies() { return cookies_; }
  std::string& Csrf() { return csrf_; }
  // What the browser asks for as Accept-Language; none when empty.
  std::string& AcceptLanguage() { return acceptLanguage_; }

 private:
  httplib::Headers Headers() const {
    std::string cookie;
    for (const auto& [name, value] : cookies_) cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
    httplib::Headers headers;
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    if (!acceptLanguage_.empty()) headers.emplace("Accept-Language", acceptLanguage_);
    return headers;
  }
  void Take(const httplib::Result& result) {
    if (!result) return;
    for (const auto& [name, value] : result->headers) {
      if (name != "Set-Cookie") continue;
      const std::size_t equals = value.find('=');
      const std::string cookie = value.substr(0, equals);
      const std::string content = value.substr(equals + 1, value.find(';') - equals - 1);
      EXPECT_NE(value.find("; Secure; HttpOnly; SameSite=Strict"), std::string::npos) << value;
      if (content.empty()) {
        cookies_.erase(cookie);
      } else {
        cookies_[cookie] = content;
      }
    }
    constexpr std::string_view kField = "name=\"csrf\" value=\"";
    const std::size_t field = result->body.find(kField);
    if (field != std::string::npos) {
      const std::size_t start = field + kField.size();
      csrf_ = result->body.substr(start, result->body.find('"', start) - start);
    }
  }

  httplib::Client client_;
  std::map<std::string, std::string> cookies_;
  std::string csrf_;
  std::string acceptLanguage_;
};

// A fleet with two releases, a rollout running to the group r2, and the
// operators alice (operator) and victor (viewer).
class ConsoleFleet {
 public:
  // `secrets`: the service's secrets file (empty: the one found by default).
  explicit ConsoleFleet(const std::filesystem::path& secrets = {}) : fleet_({"JOV-R2-1", "JOV-R2-2", "JOV-R1-1"}) {
    const std::int64_t one = fleet_.Release("one", {{"a.txt", "one"}});
    const std::int64_t two = fleet_.Release("two", {{"a.txt", "two"}});
    for (const char* serial : {"JOV-R2-1", "JOV-R2-2"}) {
      EXPECT_TRUE(Db().SetDeviceTags(serial, {{"model", "JOV-R2"}}, {}));
    }
    EXPECT_TRUE(Db().SetGroup({"default", 0, "", one}));
    EXPECT_TRUE(Db().SetGroup({"r2", 10, "model=JOV-R2", one}));
    jov_server::RolloutOptions options;
    options.waves = "1,100%";
    std::string error;
    EXPECT_TRUE(jov_server::StartRollout(Db(), "r2", two, options, jov_server::UnixSeconds(), error)) << error;
    EXPECT_TRUE(jov_server::SetOperatorPassword(Db(), "alice", "operator", "alice-password-1", error)) << error;
    EXPECT_TRUE(jov_server::SetOperatorPassword(Db(), "victor", "viewer", "victor-password-1", error)) << error;
    jov_server::ServerSettings settings = fleet_.Settings();
    settings.secrets = secrets;
    server_ = std::make_unique<RunningServer>(settings);
  }

  jov_server::Storage& Db() { return fleet_.Db(); }
  std::uint64_t PasswordChecks() { return server_->Server().Context().accounts.Checks(); }
  int Port() { return server_->Server().Port(); }
  std::string RolloutState() { return (*Db().Rollouts())[0].state; }
  std::vector<jov_server::AuditEntry> AuditSince(std::size_t count) {
    auto all = *Db().AuditLog();
    return {all.begin() + static_cast<std::ptrdiff_t>(count), all.end()};
  }
  std::filesystem::path Logs() { return fleet_.Settings().logs; }
  // The console key the instance signs with now.
  std::int64_t ConsoleKeyId() { return server_->Server().Context().secrets.Get()->CurrentConsoleKey().id; }
  std::filesystem::path Database() { return fleet_.Settings().database; }

  // A token of `role`; `revoked` revokes it at once.
  std::string Token(const std::string& name, const std::string& role, bool revoked = false) {
    const std::string token = jov_server::NewApiToken();
    EXPECT_EQ(Db().CreateToken({name, role, jov_server::ApiTokenHash(token), jov_server::UnixSeconds(), {}}), true);
    if (revoked) {
      EXPECT_EQ(Db().RevokeToken(name, jov_server::UnixSeconds()), true);
    }
    return token;
  }

 private:
  ReleasedFleet fleet_;
  std::unique_ptr<RunningServer> server_;
};

}  // namespace server_testing
