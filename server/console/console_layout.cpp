#include "server/console/console_layout.h"

#include <sodium.h>

#include <string_view>

#include "server/common/percent_encoding.h"
#include "server/fleet/html_text.h"

namespace jov_server {

namespace {

constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:0}header{background:#1f3b57;color:#fff;padding:.6em 1.2em;display:flex;"
    "gap:1.4em;align-items:center}header a{color:#fff;text-decoration:none}header .who{margin-left:auto}"
    "main{margin:1.2em}table{border-collapse:collapse;margin-bottom:1em}th,td{border:1px solid #bbb;padding:3px 8px;"
    "text-align:left;white-space:nowrap}th{background:#eee}.no{color:#b00}.notice{background:#eef6e8;"
    "border:1px solid #8b6;padding:.5em}form.inline{display:inline;margin-right:.4em}button{cursor:pointer}"
    "header form{margin:0}input[type=text],input[type=password],input[type=search]{padding:3px}";

std::string Head(const std::string& title) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + Html(title) +
         " - jov-update-server</title><style>" + kStyle + "</style></head><body>\n";
}

}  // namespace

std::string ConsoleContentPolicy() {
  static const std::string policy = [] {
    unsigned char digest[crypto_hash_sha256_BYTES];
    const std::string_view style = kStyle;
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(style.data()), style.size());
    std::string base64(sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(base64.data(), base64.size(), digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    base64.resize(base64.find('\0'));
    return "default-src 'none'; style-src 'sha256-" + base64 +
           "'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
  }();
  return policy;
}

std::string ConsoleLink(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query) {
  std::string link = path;
  char separator = '?';
  for (const auto& [name, value] : query) {
    link += separator + name + "=" + PercentEncoded(value, false);
    separator = '&';
  }
  return link;
}

std::string ActionForm(const ConsoleUser& user, const std::string& action,
                       const std::vector<std::pair<std::string, std::string>>& fields, const std::string& button,
                       const std::string& buttonId) {
  if (!user.CanAct()) return "";
  std::string form = "<form class=\"inline\" method=\"post\" action=\"" + Html(action) + "\">";
  form += "<input type=\"hidden\" name=\"csrf\" value=\"" + Html(user.csrf) + "\">";
  for (const auto& [name, value] : fields) {
    form += "<input type=\"hidden\" name=\"" + Html(name) + "\" value=\"" + Html(value) + "\">";
  }
  const std::string id = buttonId.empty() ? "" : " id=\"" + Html(buttonId) + "\"";
  return form + "<button type=\"submit\"" + id + ">" + Html(button) + "</button></form>";
}

std::string ConsolePage(const ConsoleUser& user, const std::string& title, const std::string& body,
                        const std::string& notice) {
  std::string page = Head(title);
  page += "<header><strong>jov-update-server</strong><a href=\"/console\">Fleet</a>"
          "<a href=\"/console/devices\">Devices</a><a href=\"/console/releases\">Releases and rollouts</a>"
          "<a href=\"/console/audit\">Audit log</a><span class=\"who\" id=\"who\">" +
          Html(user.name) + " (" + Html(user.role) + ")</span>"
          "<form method=\"post\" action=\"/console/logout\"><input type=\"hidden\" name=\"csrf\" value=\"" +
          Html(user.csrf) + "\"><button type=\"submit\">Sign out</button></form></header>\n<main>\n";
  if (!notice.empty()) page += "<p class=\"notice\" id=\"notice\">" + Html(notice) + "</p>\n";
  page += "<h1>" + Html(title) + "</h1>\n" + body + "</main></body></html>\n";
  return page;
}

std::string LoginPage(const std::string& csrf, const std::string& problem) {
  std::string page = Head("Sign in");
  page += "<main><h1>Sign in</h1>\n";
  if (!problem.empty()) page += "<p class=\"no\" id=\"problem\">" + Html(problem) + "</p>\n";
  page += "<form method=\"post\" action=\"/console/login\"><input type=\"hidden\" name=\"csrf\" value=\"" + Html(csrf) +
          "\"><p><label>Name <input type=\"text\" name=\"name\" id=\"name\" autocomplete=\"username\" required>"
          "</label></p><p><label>Password <input type=\"password\" name=\"password\" id=\"password\" "
          "autocomplete=\"current-password\" required></label></p><p><button type=\"submit\" id=\"sign-in\">"
          "Sign in</button></p></form></main></body></html>\n";
  return page;
}

}  // namespace jov_server
