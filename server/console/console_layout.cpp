/*
 * Wraps content made elsewhere in the console's HTML and builds the pieces pages share: links, the
 * language switch and one-button POST forms. ConsolePage and LoginPage both begin with Head, which
 * puts the style in the page, while ConsoleContentPolicy hashes that same style for the response
 * header, so the two must stay byte for byte alike. Plain text is escaped at the point where it
 * enters the HTML, whereas a page body is inserted as it comes.
 */
#include "server/console/console_layout.h"

#include <sodium.h>

#include <string_view>

#include "server/common/percent_encoding.h"
#include "server/fleet/html_text.h"

namespace jov_server {

namespace {

// Head writes this between the style tags with nothing added, and the policy allows exactly these
// bytes. A space or newline put around it there would change the digest, and browsers would ignore
// the style. Style attributes on elements are not covered by the digest either, so rules for the
// pages belong here.
constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:0}header{background:#1f3b57;color:#fff;padding:.6em 1.2em;display:flex;"
    "gap:1.4em;align-items:center}header a{color:#fff;text-decoration:none}header .who{margin-left:auto}"
    "main{margin:1.2em}table{border-collapse:collapse;margin-bottom:1em}th,td{border:1px solid #bbb;padding:3px 8px;"
    "text-align:left;white-space:nowrap}th{background:#eee}.no{color:#b00}.notice{background:#eef6e8;"
    "border:1px solid #8b6;padding:.5em}form.inline{display:inline;margin-right:.4em}button{cursor:pointer}"
    "header form{margin:0}input[type=text],input[type=password],input[type=search]{padding:3px}"
    ".lang{font-size:.9em}.lang a{color:inherit}main .lang{float:right;margin:1em}";

// Takes the title as plain text and escapes it. It leaves the body element open, and the calling
// page closes it.
std::string Head(const std::string& title, ConsoleLanguage language) {
  return "<!DOCTYPE html>\n<html lang=\"" + std::string(LanguageCode(language)) + "\"><head><meta charset=\"utf-8\"><title>" + Html(title) +
         " - jov-update-server</title><style>" + kStyle + "</style></head><body>\n";
}

// Each language by its own name, so a reader finds theirs whichever
// language the page is in.
struct LanguageChoice {
  ConsoleLanguage language;
  const char* ownName;
};
// The order here is the order shown in the switch. The names go into the page unescaped, so they
// must stay free of markup.
constexpr LanguageChoice kLanguageChoices[] = {{ConsoleLanguage::kEnglish, "English"},
                                               {ConsoleLanguage::kJapanese, "日本語"}};

}  // namespace

std::string LanguageSwitch(ConsoleLanguage current, const std::string& here) {
  std::string out = "<span class=\"lang\" id=\"language\" aria-label=\"" +
                    Html(ConsoleText(current, ConsoleTextId::kLanguageSwitch)) + "\">";
  const char* separator = "";
  for (const LanguageChoice& choice : kLanguageChoices) {
    const std::string code(LanguageCode(choice.language));
    out += separator;
    separator = " | ";
    if (choice.language == current) {
      out += "<strong lang=\"" + code + "\">" + choice.ownName + "</strong>";
    } else {
      // ConsoleLink encodes `here` as a single query value, so its own ? and & stay part of
      // "back". Html then escapes the & between "to" and "back" for the attribute.
      out += "<a id=\"language-" + code + "\" lang=\"" + code + "\" href=\"" +
             Html(ConsoleLink("/console/language", {{"to", code}, {"back", here}})) + "\">" + choice.ownName + "</a>";
    }
  }
  return out + "</span>";
}

std::string ConsoleContentPolicy() {
  // Worked out once, on the first call. The language guarantees that threads arriving together
  // wait for that one initialisation.
  static const std::string policy = [] {
    unsigned char digest[crypto_hash_sha256_BYTES];
    const std::string_view style = kStyle;
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(style.data()), style.size());
    // The encoded length counts the closing NUL: a digest of 32 bytes needs 44 characters plus 1.
    // The policy syntax takes padded base64, which is what this variant writes.
    std::string base64(sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(base64.data(), base64.size(), digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    // Drops the NUL, which would otherwise end up inside the header value.
    base64.resize(base64.find('\0'));
    // form-action, frame-ancestors and base-uri do not fall back to default-src, so each has to be
    // named. Scripts and images do fall back to it and are refused.
    return "default-src 'none'; style-src 'sha256-" + base64 +
           "'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
  }();
  return policy;
}

// Gives "/console/device?serial=A1" for the serial A1, and the bare path for an empty query. Names
// are not encoded, so they must be plain words. The result is not HTML yet: callers pass it
// through Html before putting it in an attribute.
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
  // A viewer gets an empty string, so callers can append the result without asking for the role
  // first.
  if (!user.CanAct()) return "";
  std::string form = "<form class=\"inline\" method=\"post\" action=\"" + Html(action) + "\">";
  form += "<input type=\"hidden\" name=\"csrf\" value=\"" + Html(user.csrf) + "\">";
  for (const auto& [name, value] : fields) {
    form += "<input type=\"hidden\" name=\"" + Html(name) + "\" value=\"" + Html(value) + "\">";
  }
  // The id is left out when none is given, since forms repeated in a table would otherwise share
  // one.
  const std::string id = buttonId.empty() ? "" : " id=\"" + Html(buttonId) + "\"";
  return form + "<button type=\"submit\"" + id + ">" + Html(button) + "</button></form>";
}

// The title and the notice are plain text and are escaped here. The body is inserted untouched, so
// its maker must already have escaped the values in it.
std::string ConsolePage(const ConsoleUser& user, const std::string& title, const std::string& body,
                        const std::string& notice) {
  const ConsoleWords& words = user.words;
  using enum ConsoleTextId;
  const std::string role = words.Value(user.role);
  std::string page = Head(title, words.Language());
  page += "<header><strong>jov-update-server</strong><a href=\"/console\">" + words.Html(kMenuFleet) +
          "</a><a href=\"/console/devices\">" + words.Html(kMenuDevices) +
          "</a><a href=\"/console/releases\">" + words.Html(kMenuReleases) +
          "</a><a href=\"/console/audit\">" + words.Html(kMenuAudit) + "</a><span class=\"who\" id=\"who\">" +
          words.Html(kWho, {Html(user.name), Html(role)}) + "</span>" + LanguageSwitch(words.Language(), user.here) +
          "<form method=\"post\" action=\"/console/logout\"><input type=\"hidden\" name=\"csrf\" value=\"" +
          Html(user.csrf) + "\"><button type=\"submit\">" + words.Html(kSignOut) + "</button></form></header>\n<main>\n";
  if (!notice.empty()) page += "<p class=\"notice\" id=\"notice\">" + Html(notice) + "</p>\n";
  page += "<h1>" + Html(title) + "</h1>\n" + body + "</main></body></html>\n";
  return page;
}

// Nobody is signed in yet, so there is no menu and no ConsoleUser: the token and the words come in
// separately, and the language switch leads back to this page.
std::string LoginPage(const std::string& csrf, const std::string& problem, const ConsoleWords& words) {
  using enum ConsoleTextId;
  std::string page = Head(words.Text(kSignIn), words.Language());
  page += "<main>" + LanguageSwitch(words.Language(), "/console/login") + "<h1>" + words.Html(kSignIn) + "</h1>\n";
  if (!problem.empty()) page += "<p class=\"no\" id=\"problem\">" + Html(problem) + "</p>\n";
  page += "<form method=\"post\" action=\"/console/login\"><input type=\"hidden\" name=\"csrf\" value=\"" + Html(csrf) +
          "\"><p><label>" + words.Html(kName) +
          " <input type=\"text\" name=\"name\" id=\"name\" autocomplete=\"username\" required>"
          "</label></p><p><label>" + words.Html(kPassword) +
          " <input type=\"password\" name=\"password\" id=\"password\" "
          "autocomplete=\"current-password\" required></label></p><p><button type=\"submit\" id=\"sign-in\">" +
          words.Html(kSignIn) + "</button></p></form></main></body></html>\n";
  return page;
}

}  // namespace jov_server
