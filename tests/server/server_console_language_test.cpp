// The console in Japanese and English on the real server: every page in
// Japanese holds none of the catalogue's English, the switch between the
// languages is kept and leads to console pages only, and the status page
// and the API speak as they always did whatever the browser asks for.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <string_view>

#include "console_fleet.h"
#include "release_signer.h"
#include "server/console/console_text.h"

using namespace server_testing;
using jov_server::ConsoleLanguage;

namespace {

// The pieces of the catalogue's English around its placeholders, those
// long enough to be words of their own.
std::vector<std::string> EnglishPieces() {
  std::vector<std::string> pieces;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(jov_server::ConsoleTextId::kCount); ++i) {
    const std::string_view text = jov_server::ConsoleText(ConsoleLanguage::kEnglish, jov_server::ConsoleTextId(i));
    std::string piece;
    const auto keep = [&] {
      const std::size_t first = piece.find_first_not_of(" ().,:;");
      const std::size_t last = piece.find_last_not_of(" ().,:;");
      if (first != std::string::npos && last - first + 1 >= 4) pieces.push_back(piece.substr(first, last - first + 1));
      piece.clear();
    };
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (text[at] == '{' && at + 2 < text.size() && text[at + 2] == '}') {
        keep();
        at += 2;
      } else {
        piece.push_back(text[at]);
      }
    }
    keep();
  }
  return pieces;
}

// The page as a reader sees (or hears) it: its text and the labels of its
// elements, each on a line, without the values the records hold as they
// were stored (the audit log's).
std::string ReadableText(const std::string& page, const std::vector<std::string>& data) {
  std::string text;
  std::size_t at = 0;
  while (at < page.size()) {
    const std::size_t tag = page.find('<', at);
    text += page.substr(at, tag - at) + "\n";
    if (tag == std::string::npos) break;
    const std::size_t end = page.find('>', tag);
    const std::string inside = page.substr(tag, end - tag);
    for (const char* label : {"aria-label=\"", "placeholder=\"", "title=\""}) {
      const std::size_t value = inside.find(label);
      if (value == std::string::npos) continue;
      const std::size_t start = value + std::string_view(label).size();
      text += inside.substr(start, inside.find('"', start) - start) + "\n";
    }
    at = end == std::string::npos ? page.size() : end + 1;
    if (inside.rfind("<style", 0) == 0) at = page.find("</style>", at);
  }
  for (const std::string& value : data) {
    for (std::size_t found; (found = text.find(value)) != std::string::npos;) text.erase(found, value.size());
  }
  return text;
}

TEST(ServerConsoleLanguageTest, EveryPageInJapaneseHoldsNoneOfTheCataloguesEnglish) {
  ConsoleFleet fleet;
  // Signed releases with something to warn of: a root expiring soon, no
  // freshness document, a release in use with too few signatures.
  ReleaseSigner signer;
  const std::int64_t rootExpires = jov_server::UnixSeconds() + 10 * 86400;
  signer.AddRoot(fleet.Db(), 1, rootExpires);
  signer.Sign(fleet.Db(), 1, signer.releaseA);
  ConsoleClient browser(fleet.Port());
  browser.AcceptLanguage() = "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7";
  const auto login = browser.Get("/console/login");
  ASSERT_EQ(browser.Post("/console/login", {{"name", "alice"}, {"password", "alice-password-1"}})->status, 303);
  ASSERT_EQ(browser.Get("/console/device?serial=JOV-R2-1")->status, 200);  // the forms' token
  ASSERT_EQ(browser.Post("/console/pin", {{"serial", "JOV-R2-1"}, {"release_number", "2"}})->status, 200);
  ASSERT_EQ(browser.Post("/console/tags", {{"serial", "JOV-R2-1"}, {"set", "site=osaka"}})->status, 200);

  const struct {
    const char* what;
    const char* method;
    const char* path;
    httplib::Params params;
    int status;
    const char* holds;  // Japanese the page must show
  } pages[] = {
      {"fleet", "GET", "/console", {}, 200, "アップデート確認"},
      {"fleet over a week", "GET", "/console?hours=168", {}, 200, "過去 168 時間"},
      {"devices", "GET", "/console/devices", {}, 200, "デバイス 3 台"},
      {"device", "GET", "/console/device?serial=JOV-R2-1", {}, 200, "リリース 2 に固定"},
      {"no such device", "GET", "/console/device?serial=JOV-NONE", {}, 404, "JOV-NONE のアカウントや記録はありません"},
      {"releases", "GET", "/console/releases", {}, 200, "ロールアウト 1: r2"},
      {"audit log", "GET", "/console/audit", {}, 200, "オペレーター alice"},
      {"no such page", "GET", "/console/nothing", {}, 404, "ページが見つかりません"},
      {"a rollout paused", "POST", "/console/rollout", {{"id", "1"}, {"action", "pause"}}, 200,
       "ロールアウト 1 を一時停止しました。"},
      {"a change refused", "POST", "/console/rollout", {{"id", "1"}, {"action", "pause"}}, 409,
       "現在の状態では一時停止できません"},
      {"a change refused by the service", "POST", "/console/tags", {{"serial", "JOV-R2-1"}, {"set", "serial=x"}}, 400,
       "変更できませんでした"},
      {"tags saved", "POST", "/console/tags", {{"serial", "JOV-R2-1"}, {"remove", "site"}}, 200,
       "JOV-R2-1 のタグを保存しました。"},
      {"unpinned", "POST", "/console/pin", {{"serial", "JOV-R2-1"}, {"unpin", "yes"}}, 200, "固定を解除しました"},
  };
  const std::vector<std::string> english = EnglishPieces();
  // The audit log's actions and values as stored, and the commands the
  // warnings name.
  const std::vector<std::string> data = {"state=running", "state=paused", "rollout pause", "release=2",
                                         "release document", "release signatures", "root add"};
  const auto check = [&](const std::string& what, const std::string& page) {
    EXPECT_NE(page.find("<html lang=\"ja\">"), std::string::npos) << what;
    const std::string text = ReadableText(page, data);
    // Times as a Japanese reader writes them, never as the English pages do.
    static const std::regex kEnglishTime("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}Z");
    EXPECT_FALSE(std::regex_search(text, kEnglishTime)) << what << ":\n" << text;
    for (const std::string& piece : english) {
      EXPECT_EQ(text.find(piece), std::string::npos) << what << " shows \"" << piece << "\":\n" << text;
    }
  };
  check("sign-in", login->body);
  EXPECT_NE(login->body.find(">ログイン</button>"), std::string::npos);
  for (const auto& p : pages) {
    const auto reply = std::string_view(p.method) == "GET" ? browser.Get(p.path) : browser.Post(p.path, p.params);
    ASSERT_TRUE(reply) << p.what;
    EXPECT_EQ(reply->status, p.status) << p.what;
    EXPECT_NE(reply->body.find(p.holds), std::string::npos) << p.what << ":\n" << reply->body;
    check(p.what, reply->body);
  }
  EXPECT_NE(browser.Get("/console/releases")->body.find(jov_server::ReaderTime(ConsoleLanguage::kJapanese, rootExpires)),
            std::string::npos);
  // The refusals that are no page are in Japanese too.
  EXPECT_EQ(browser.Post("/console/rollout", {{"id", "1"}, {"action", "resume"}}, false)->body,
            "フォームの確認用トークンが無効です。ページを開き直してください。");
  ConsoleClient stranger(fleet.Port());
  stranger.AcceptLanguage() = "ja";
  EXPECT_EQ(stranger.Post("/console/rollout", {{"id", "1"}, {"action", "resume"}}, false)->body,
            "先に /console/login でログインしてください。");
}

// Where the switch was pressed, what the browser asks for, and the page
// that comes back.
TEST(ServerConsoleLanguageTest, TheSwitchIsKeptAndLeadsToConsolePagesOnly) {
  ConsoleFleet fleet;
  ConsoleClient browser(fleet.Port());
  ASSERT_EQ(browser.SignIn("alice", "alice-password-1"), 303);
  httplib::Client raw("127.0.0.1", fleet.Port());
  const struct {
    const char* query;
    int status;
    const char* location;  // none when refused
  } switches[] = {
      {"to=ja&back=%2Fconsole%2Fdevices%3Fq%3DR2", 303, "/console/devices?q=R2"},
      {"to=JA&back=%2Fconsole", 303, "/console"},
      {"to=en", 303, "/console"},
      {"to=ja&back=https%3A%2F%2Fevil.example%2F", 303, "/console"},
      {"to=ja&back=%2F%2Fevil.example%2Fconsole", 303, "/console"},
      {"to=ja&back=%2Fconsole.evil", 303, "/console"},
      {"to=ja&back=%2Fconsole%2Fdevices%0d%0aSet-Cookie%3A%20x%3Dy", 303, "/console"},
      {"to=ja&back=%2Fconsole%2F%5C%5Cevil.example", 303, "/console"},
      {"to=xx&back=%2Fconsole", 400, nullptr},
      {"to=ja%22%3E%3Cscript%3E", 400, nullptr},
      {"back=%2Fconsole", 400, nullptr},
  };
  for (const auto& s : switches) {
    const auto reply = raw.Get(std::string("/console/language?") + s.query);
    ASSERT_TRUE(reply) << s.query;
    EXPECT_EQ(reply->status, s.status) << s.query;
    const std::string cookie = reply->get_header_value("Set-Cookie");
    if (s.location) {
      EXPECT_EQ(reply->get_header_value("Location"), s.location) << s.query;
      EXPECT_EQ(cookie.rfind("jov_console_language=", 0), 0u) << s.query;
      EXPECT_NE(cookie.find("; Path=/console;"), std::string::npos) << cookie;
      EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
    } else {
      EXPECT_EQ(cookie, "") << s.query;
    }
  }

  const auto lang = [&](const std::string& path) {
    const std::string page = browser.Get(path)->body;
    return page.substr(page.find("<html lang=\""), 16);
  };
  browser.AcceptLanguage() = "ja";
  EXPECT_EQ(lang("/console/devices"), "<html lang=\"ja\">");
  // The switch on the page leads back to the same page, in English.
  const std::string page = browser.Get("/console/devices?q=R2")->body;
  EXPECT_NE(page.find("href=\"/console/language?to=en&amp;back=%2Fconsole%2Fdevices%3Fq%3DR2\""), std::string::npos)
      << page;
  const auto switched = browser.Get("/console/language?to=en&back=%2Fconsole%2Fdevices%3Fq%3DR2");
  EXPECT_EQ(switched->get_header_value("Location"), "/console/devices?q=R2");
  EXPECT_EQ(lang("/console/devices"), "<html lang=\"en\">") << "the choice is kept over the browser's";
  EXPECT_EQ(lang("/console/login"), "<html lang=\"en\">");
  browser.Get("/console/language?to=ja");
  browser.AcceptLanguage() = "en";
  EXPECT_EQ(lang("/console"), "<html lang=\"ja\">");
  // A cookie not of the console's making is not taken.
  browser.Cookies()["jov_console_language"] = "ja\"><script>";
  const std::string forged = browser.Get("/console")->body;
  EXPECT_EQ(forged.substr(forged.find("<html lang=\""), 16), "<html lang=\"en\">");
  EXPECT_EQ(forged.find("<script>"), std::string::npos);
}

TEST(ServerConsoleLanguageTest, TheStatusPageAndTheApiSpeakAsBeforeWhateverTheBrowserAsks) {
  ConsoleFleet fleet;
  const std::string token = fleet.Token("reader", "viewer");
  httplib::Client client("127.0.0.1", fleet.Port());
  const struct {
    const char* path;
    httplib::Headers auth;
  } reads[] = {
      // victor:victor-password-1
      {"/status", {{"Authorization", "Basic dmljdG9yOnZpY3Rvci1wYXNzd29yZC0x"}}},
      {"/api/v1/fleet", {{"Authorization", "Bearer " + token}}},
      {"/api/v1/releases", {{"Authorization", "Bearer " + token}}},
  };
  for (const auto& r : reads) {
    httplib::Headers japanese = r.auth;
    japanese.emplace("Accept-Language", "ja");
    const auto asked = client.Get(r.path, japanese);
    const auto plain = client.Get(r.path, r.auth);
    ASSERT_TRUE(asked && plain) << r.path;
    EXPECT_EQ(asked->status, 200) << r.path;
    // The pages show the time they were made; within a second or two
    // they are the same.
    const auto withoutTimes = [](std::string body) {
      for (std::size_t at; (at = body.find("Z<")) != std::string::npos && at >= 19;) body.erase(at - 19, 20);
      return body;
    };
    EXPECT_EQ(withoutTimes(asked->body), withoutTimes(plain->body)) << r.path;
    EXPECT_EQ(asked->body.find("リリース"), std::string::npos) << r.path;
  }
}

}  // namespace
