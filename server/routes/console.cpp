/*
 * Serves the web console: signing in and out, the pages, and the forms that change rollouts, pins
 * and tags. A sign-in post is meant to pass ConsoleLoginRefusedBeforeHash first, then
 * HandleConsole, which sends it to SignIn. For other pages HandleConsole finds the operator from
 * the session cookie, then shows a page through PageReply or, once the CSRF token and role are
 * checked, runs Act. Act ends in PageReply too, so the reader sees the page again with a notice.
 * Sessions are kept in signed cookies; the server stores just each operator's last sign-out time.
 */
#include "server/routes/console.h"

#include <sodium.h>

#include <algorithm>

#include "server/common/clock.h"
#include "server/console/console_language.h"
#include "server/console/console_pages.h"
#include "server/fleet/audit_report.h"
#include "server/fleet/fleet_actions.h"
#include "server/fleet/html_text.h"
#include "server/releases/release_reference.h"
#include "server/releases/rollout_waves.h"
#include "server/routes/console_reads.h"
#include "server/routes/route_support.h"

namespace jov_server {

namespace {

constexpr const char* kSessionCookieName = "jov_console";
constexpr const char* kLoginCookieName = "jov_console_login";
// A working day and then some; a changed password or signing out ends it
// sooner.
constexpr std::int64_t kSessionSeconds = 12 * 3600;
// The latest rollouts a page shows with their waves.
constexpr std::size_t kRolloutsShown = 20;
// How long a reader's choice of language is kept.
constexpr std::int64_t kLanguageSeconds = 365 * 86400;
// The longest page address the language switch brings a reader back to.
constexpr std::size_t kLongestBack = 512;

using enum ConsoleTextId;

// The setting that holds the operator's latest sign-out in milliseconds; UserOf compares a
// session's issue time with it.
std::string SignedOutSetting(const std::string& name) { return "console_signed_out:" + name; }

// A `maxAge` of 0 makes the browser drop the cookie. It does so only if name and path match the
// ones it was set with, so setting and clearing both go through here.
std::string CookieHeader(const std::string& name, const std::string& value, std::int64_t maxAge) {
  return name + "=" + value + "; Path=/console; Max-Age=" + std::to_string(maxAge) +
         "; Secure; HttpOnly; SameSite=Strict";
}

// Pages carry CSRF tokens and fleet data, hence no-store; the content policy has to fit what the
// page builders emit.
HttpReply HtmlReply(int status, std::string html, std::string note) {
  HttpReply reply = TextReply(status, std::move(html), std::move(note));
  reply.contentType = "text/html; charset=utf-8";
  reply.headers.emplace_back("Content-Security-Policy", ConsoleContentPolicy());
  reply.headers.emplace_back("X-Frame-Options", "DENY");
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.headers.emplace_back("Referrer-Policy", "no-referrer");
  return reply;
}

// A 303 makes the browser fetch `to` with GET even after a POST, so reloading the page does not
// send the form again.
HttpReply Redirect(const std::string& to, std::string note) {
  HttpReply reply = TextReply(303, "see " + to, std::move(note));
  reply.headers.emplace_back("Location", to);
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

// The last page number a devices page takes, so that its first row's
// offset (and the next page's number) stays far within every integer it
// passes through, as the API's offsets do.
constexpr std::uint64_t kLastPageNumber = UINT32_MAX / kDevicesPerPage;

// A page number as asked: a number past the last page is the last, one
// that is no number (or negative) the first.
std::uint64_t PageNumber(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  // "007" leaves "7". For "000" nothing but zeros is found, and min turns npos into the text's
  // length, since substr would throw on npos; the number stays 0.
  const std::string_view digits = std::string_view(text).substr(std::min(text.find_first_not_of('0'), text.size()));
  std::uint64_t number = 0;
  for (const char digit : digits) {
    number = number * 10 + static_cast<std::uint64_t>(digit - '0');
    // Checked after every digit, so the number is below kLastPageNumber, itself at most
    // UINT32_MAX, before the next multiplication; a text of any length cannot overflow 64 bits.
    if (number >= kLastPageNumber) return kLastPageNumber;
  }
  return number;
}

// The reader's language: their choice as its cookie keeps it, else their
// browser's.
ConsoleWords WordsOf(const HttpRequest& request) {
  return ConsoleWords(
      ConsoleLanguageOf(CookieValue(request.Header("Cookie"), kLanguageCookieName), request.Header("Accept-Language")));
}

// Where the language switch brings a reader back: a console page only, so
// the switch leads nowhere else.
std::string BackTo(const std::string& back) {
  const std::string_view console = kPathConsole;
  // The prefix must end at a path boundary: "/console/devices" and "/console?hours=5" pass,
  // "/consoles" does not.
  const bool consolePage = back.compare(0, console.size(), console) == 0 &&
                           (back.size() == console.size() || back[console.size()] == '/' || back[console.size()] == '?');
  // The text goes into a Location header, where a line break would end the header, and browsers
  // may read a backslash as a slash.
  const bool plain = std::all_of(back.begin(), back.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && c != 0x7f && c != '\\';
  });
  return consolePage && plain && back.size() <= kLongestBack ? back : std::string(kPathConsole);
}

// The address of the page a request shows, with its query.
std::string AddressOf(const std::string& page, const HttpRequest& request) {
  const std::string here = ConsoleLink(kPathConsole + page, request.params);
  // A longer address would be refused by BackTo anyway, so the query is dropped and the switch
  // still returns to the same page.
  return here.size() <= kLongestBack ? here : kPathConsole + page;
}

// Needs no session, so the sign-in page can offer the switch too. The choice lives in the cookie
// alone; nothing is stored on the server.
HttpReply ChooseLanguage(const HttpRequest& request) {
  const std::optional<ConsoleLanguage> chosen = LanguageOfCode(request.Param("to"));
  if (!chosen) return TextReply(400, WordsOf(request).Text(kUnknownLanguage), "console: no such language");
  const std::string code(LanguageCode(*chosen));
  HttpReply reply = Redirect(BackTo(request.Param("back")), "console: language " + code);
  reply.headers.emplace_back("Set-Cookie", CookieHeader(kLanguageCookieName, code, kLanguageSeconds));
  return reply;
}

// Each showing makes a new nonce: the cookie keeps the nonce, the form the token derived from it,
// and LoginFormGenuine later checks that they fit. Opening the form in a second tab replaces the
// cookie, so the first tab's form is then refused as outdated. The cookie lasts an hour.
HttpReply ShowLogin(const ConsoleKeys& keys, const ConsoleWords& words, int status, const std::string& problem,
                    const std::string& note) {
  const std::string nonce = NewLoginNonce();
  HttpReply reply = HtmlReply(status, LoginPage(keys.CsrfToken("login:" + nonce), problem, words), note);
  reply.headers.emplace_back("Set-Cookie", CookieHeader(kLoginCookieName, nonce, 3600));
  return reply;
}

// The signed-in operator of a request; none when its cookie is missing,
// forged, expired, signed out, or names an operator whose password
// changed or who was removed. `unavailable` when the database failed.
std::optional<ConsoleUser> UserOf(ServerContext& context, const ConsoleKeys& keys, const HttpRequest& request,
                                  bool& unavailable) {
  unavailable = false;
  const std::string value = CookieValue(request.Header("Cookie"), kSessionCookieName);
  if (value.empty()) return std::nullopt;
  std::optional<OperatorRecord> op;
  // The callback gives Check the stored password hash of the operator the cookie names, which is
  // how a changed password ends old sessions, and keeps the record in `op` for the steps below. A
  // failed lookup sets `unavailable`; an operator who no longer exists gives an empty hash and
  // leaves `op` empty, which is refused below.
  const std::optional<ConsoleClaims> claims = keys.Check(value, [&](const std::string& name) -> std::optional<std::string> {
    const auto found = context.storage->FindOperator(name);
    if (!found) {
      unavailable = true;
      return std::nullopt;
    }
    op = *found;
    return op ? op->hash : std::string();
  });
  // Expiry is in seconds, unlike the issue time, which is in milliseconds; a session is over in
  // the very second it expires.
  if (!claims || !op || claims->expires <= UnixSeconds()) return std::nullopt;
  const std::optional<std::string> signedOut = context.storage->Setting(SignedOutSetting(op->name));
  // No answer means the database failed, and the session cannot be accepted without knowing of a
  // sign-out. An empty text means that none is recorded.
  if (!signedOut) {
    unavailable = true;
    return std::nullopt;
  }
  long before = 0;
  // Both times are in milliseconds. After a sign-out at 5000, a session issued at 5000 is refused
  // and one issued at 5001 holds.
  if (!signedOut->empty() && ParseInt(*signedOut, before) && claims->issued <= before) return std::nullopt;
  // The CSRF token derives from the cookie's value, so it changes with every new session and
  // HandleConsole can check it without storing it.
  return ConsoleUser{op->name, op->role, keys.CsrfToken(value), WordsOf(request)};
}

// The login form's own CSRF token, bound to its cookie.
bool LoginFormGenuine(const ConsoleKeys& keys, const HttpRequest& request) {
  const std::string nonce = CookieValue(request.Header("Cookie"), kLoginCookieName);
  // Without the empty check, a request with no cookie would be measured against the token of the
  // fixed text "login:".
  return !nonce.empty() && keys.CsrfMatches("login:" + nonce, request.Param("csrf"));
}

// Checks the password, records the result with the throttle and issues the session cookie. It
// looks at neither the form's CSRF token nor the throttle's gate; ConsoleLoginRefusedBeforeHash
// does both and has to run first.
HttpReply SignIn(ServerContext& context, const ConsoleKeys& keys, const HttpRequest& request) {
  const std::string name = request.Param("name");
  std::string password = request.Param("password");
  const LoginCheck check = context.accounts.VerifyOperator(name, password);
  // The plain password is not needed past this point, so this copy is wiped before any of the
  // returns below.
  sodium_memzero(password.data(), password.size());
  const std::string address = ThrottledAddress(request.peer);
  // An outage says nothing about the password, so it is not counted as a failed try.
  if (check == LoginCheck::kUnavailable) return Unavailable("console sign-in:");
  if (check != LoginCheck::kGood) {
    // The failure is recorded before the reader hears of it; if it cannot be recorded, the answer
    // does not reveal that the password was wrong.
    if (!context.throttle.Failed(OperatorThrottleKey(name), address)) return Unavailable("console sign-in:");
    context.metrics.LoginRefused(LoginKind::kStatusPage, Refusal::kWrong);
    return ShowLogin(keys, WordsOf(request), 401, WordsOf(request).Text(kWrongPassword),
                     "console sign-in refused: wrong name or password");
  }
  if (!context.throttle.Succeeded(OperatorThrottleKey(name), address)) return Unavailable("console sign-in:");
  // The record is read for its hash, which the session value is bound to. The outer optional is
  // empty when the database failed, the inner one when the operator is gone since the check.
  const auto op = context.storage->FindOperator(name);
  if (!op || !*op) return Unavailable("console sign-in:");
  const std::int64_t now = UnixSeconds();
  // Issued in milliseconds, so that a sign-in just after a sign-out is
  // told apart from the sessions that sign-out ended.
  const std::string value =
      keys.SessionValue({name, UnixMilliseconds(), now + kSessionSeconds}, (*op)->hash);
  HttpReply reply = Redirect(kPathConsole, "console sign-in: " + name);
  reply.headers.emplace_back("Set-Cookie", CookieHeader(kSessionCookieName, value, kSessionSeconds));
  // The login nonce has done its work once a session exists, so its cookie is cleared along with
  // the answer.
  reply.headers.emplace_back("Set-Cookie", CookieHeader(kLoginCookieName, "", 0));
  return reply;
}

// Ends all of the operator's sessions, in other browsers too, by recording the present time for
// UserOf to compare with.
HttpReply SignOut(ServerContext& context, const ConsoleUser& user) {
  // Every cookie issued until now stops working, on every instance.
  if (!context.storage->SetSetting(SignedOutSetting(user.name), std::to_string(UnixMilliseconds()))) {
    // The cookie is left alone here: clearing it would look like a sign-out while the operator's
    // sessions still worked.
    return Unavailable("console sign-out:");
  }
  HttpReply reply = Redirect(kPathConsoleLogin, "console sign-out: " + user.name);
  reply.headers.emplace_back("Set-Cookie", CookieHeader(kSessionCookieName, "", 0));
  return reply;
}

// Declared ahead because Act, defined before it, shows its result through it.
HttpReply PageReply(ServerContext& context, const ConsoleUser& user, const std::string& page,
                    const HttpRequest& request, int status, const std::string& notice);

// An operator's action; the page it was made on, with what came of it.
// What came of an action, in the reader's words: the service's own
// message in English; a Japanese sentence of what was done, or the
// service's message of why not.
std::string NoticeOf(const ConsoleWords& words, const ActionResult& result, const std::string& done) {
  // The service's reason goes into the notice as it stands, so a refusal may mix the reader's
  // language with an English message.
  if (result.status != ActionStatus::kDone) return words.Text(kNotChanged, {result.message});
  return words.Language() == ConsoleLanguage::kEnglish ? result.message : done;
}

// Runs a form's action and shows the page it belongs to, with the action's HTTP status and a
// notice. HandleConsole has already checked session, CSRF token, role and page name; none of that
// is repeated here.
HttpReply Act(ServerContext& context, const ConsoleUser& user, const std::string& page, const HttpRequest& request) {
  const ConsoleWords& words = user.words;
  const Actor actor{"operator", user.name};
  ActionResult result;
  // A fresh request with just what the page needs. PageReply builds the page's own address from
  // its parameters, so the posted fields and the CSRF token stay out of that address.
  HttpRequest shown;
  shown.method = "GET";
  if (page == "/rollout") {
    const std::string id = request.Param("id");
    const std::string action = request.Param("action");
    result = ChangeRolloutState(*context.storage, actor, id, action);
    // An action other than pause or resume takes the abort wording, but NoticeOf uses it only when
    // the service reports kDone.
    const ConsoleTextId done = action == "pause" ? kRolloutPaused : action == "resume" ? kRolloutResumed : kRolloutAborted;
    std::string notice = NoticeOf(words, result, words.Text(done, {id}));
    // A refusal a reader can act on, in their words.
    if (words.Language() != ConsoleLanguage::kEnglish && result.status == ActionStatus::kNotFound) {
      notice = words.Text(kNoSuchRollout, {id});
    } else if (words.Language() != ConsoleLanguage::kEnglish && result.status == ActionStatus::kConflict) {
      const ConsoleTextId verb = action == "pause" ? kPause : action == "resume" ? kResume : kAbort;
      notice = words.Text(kRolloutNotNow, {id, words.Text(verb)});
    }
    return PageReply(context, user, "/releases", shown, HttpStatusOf(result.status), notice);
  }
  const std::string serial = request.Param("serial");
  shown.params.emplace_back("serial", serial);
  if (page == "/pin") {
    // The form posts the release's number, read as a number only: a
    // release may be named as another's number.
    const bool unpin = request.Param("unpin") == "yes";
    const std::optional<std::int64_t> number = ReleaseNumberOf(request.Param("release_number"));
    // Neither a release nor an unpin was chosen, so nothing is changed and the page asks for a
    // choice.
    if (!unpin && !number) return PageReply(context, user, "/device", shown, 400, words.Text(kChooseReleaseToPin));
    // No number means unpin. When the form sends both unpin=yes and a number, unpin wins.
    result = PinToReleaseNumber(*context.storage, actor, serial, unpin ? std::nullopt : number);
    // Reading *number is sound because the return above has dealt with the case of no unpin and no
    // number.
    const std::string done = unpin ? words.Text(kUnpinnedNotice, {serial})
                                   : words.Text(kPinnedNotice, {serial, std::to_string(*number)});
    return PageReply(context, user, "/device", shown, HttpStatusOf(result.status), NoticeOf(words, result, done));
  } else {
    // What is left is "/tags", as HandleConsole lets through three action pages and the other two
    // are handled above.
    TagList set;
    std::vector<std::string> remove;
    std::string error;
    // The whole change is parsed before any of it is applied, so a bad tag leaves the device as it
    // was.
    if (!ParseTagChange(request.Param("set"), request.Param("remove"), set, remove, error)) {
      return PageReply(context, user, "/device", shown, 400, words.Text(kNotChanged, {error}));
    }
    result = ChangeTags(*context.storage, actor, serial, set, remove);
  }
  return PageReply(context, user, "/device", shown, HttpStatusOf(result.status),
                   NoticeOf(words, result, words.Text(kTagsSavedNotice, {serial})));
}

// Builds the page for a plain GET, with status 200 and an empty notice, and for Act, with the
// action's own. An empty result from a read means the database failed and gives Unavailable.
HttpReply PageReply(ServerContext& context, const ConsoleUser& reader, const std::string& page,
                    const HttpRequest& request, int status, const std::string& notice) {
  // Copied because `here`, the address the language switch returns to, differs for every page
  // shown.
  ConsoleUser user = reader;
  user.here = AddressOf(page, request);
  const ConsoleWords& words = user.words;
  const std::string note = "console " + page + ": " + user.name;
  if (page.empty() || page == "/") {
    long hours = 24;
    if (!ParseInt(request.Param("hours"), hours)) hours = 24;
    // Held between an hour and a week: hours=0 shows 1, hours=500 shows 168.
    const auto view = ReadOverview(context, std::clamp<long>(hours, 1, 24 * 7));
    if (!view) return Unavailable(note);
    return HtmlReply(status, OverviewPage(user, *view, notice), note);
  }
  if (page == "/devices") {
    const std::uint64_t number = PageNumber(request.Param("page"));
    const std::string search = request.Param("q").substr(0, 64);
    // Pages count from 0, so page 2 skips two full pages. PageNumber's cap keeps this product
    // within UINT32_MAX.
    const auto devices = context.storage->FindDevices(search, number * kDevicesPerPage, kDevicesPerPage);
    if (!devices) return Unavailable(note);
    return HtmlReply(status, DeviceListPage(user, search, number, *devices), note);
  }
  if (page == "/device") {
    const std::string serial = request.Param("serial");
    bool unavailable = false;
    const auto view = ReadDevice(context, serial, unavailable);
    if (unavailable) return Unavailable(note);
    if (!view) {
      // Offers a search for the serial, cut to the same 64 bytes that the devices page would
      // search for.
      const std::string search = ConsoleLink("/console/devices", {{"q", serial.substr(0, 64)}});
      // The 404 replaces the status passed in, but the notice is still shown, so a reader who
      // acted on an unknown serial learns what came of it.
      return HtmlReply(404,
                       ConsolePage(user, words.Text(kNoSuchDeviceTitle),
                                   "<p>" + words.Html(kNoSuchDevice, {Html(serial)}) +
                                       " <a id=\"search-instead\" href=\"" + Html(search) + "\">" +
                                       words.Html(kSerialsHoldingIt) + "</a></p>\n",
                                   notice),
                       note + ": no device");
    }
    return HtmlReply(status, DevicePageHtml(user, *view, notice), note);
  }
  if (page == "/releases") {
    const auto view = ReadReleases(context, kRolloutsShown);
    if (!view) return Unavailable(note);
    return HtmlReply(status, ReleasesPage(user, *view, notice), note);
  }
  if (page == "/audit") {
    long before = 0;
    // A missing, unreadable or negative value becomes 0, as in the API.
    if (!ParseInt(request.Param("before"), before) || before < 0) before = 0;
    const auto entries = context.storage->AuditPage(before, kAuditPerPage);
    if (!entries) return Unavailable(note);
    return HtmlReply(status, AuditPageHtml(user, *entries), note);
  }
  // The exports and logs below are downloads rather than pages, so `status` and `notice` play no
  // part in them.
  if (page == "/audit.csv" || page == "/audit.json") {
    return AuditExportReply(context, page == "/audit.csv" ? AuditFormat::kCsv : AuditFormat::kJson, request, note);
  }
  if (page == "/log") return LogFileReply(context, request.Param("serial"), request.Param("path"), note);
  if (page == "/logs") return LogArchiveReply(context, request.Param("serial"), request, note);
  return HtmlReply(404,
                   ConsolePage(user, words.Text(kNotFoundTitle), "<p>" + words.Html(kNoSuchPage) + "</p>\n"),
                   note + ": none");
}

}  // namespace

// Builds the keys from the service's secrets for the present time; null when the secrets cannot be
// had, which both callers answer with Unavailable.
std::shared_ptr<const ConsoleKeys> ConsoleKeysOf(ServerContext& context) {
  const std::shared_ptr<const ServiceSecrets> secrets = context.secrets.Get();
  if (!secrets) return nullptr;
  return std::make_shared<const ConsoleKeys>(secrets->ConsoleKeys(UnixSeconds()));
}

// The checks on a sign-in that need no password: the form's token first, then the throttle for
// this name and address. An empty result lets the sign-in go on; otherwise the reply is ready to
// send.
std::optional<HttpReply> ConsoleLoginRefusedBeforeHash(ServerContext& context, const HttpRequest& request) {
  const std::shared_ptr<const ConsoleKeys> keys = ConsoleKeysOf(context);
  if (!keys) return Unavailable("console sign-in:");
  // Comes before the throttle, so a post without a genuine form is turned away without asking
  // about the name.
  if (!LoginFormGenuine(*keys, request)) {
    return ShowLogin(*keys, WordsOf(request), 403, WordsOf(request).Text(kSignInFormOutdated),
                     "console sign-in refused: no CSRF token");
  }
  switch (context.throttle.Check(OperatorThrottleKey(request.Param("name")), ThrottledAddress(request.peer))) {
    case LoginGate::kOpen: return std::nullopt;
    case LoginGate::kLocked:
      // A throttled try is counted apart from a wrong password, which SignIn records as kWrong.
      context.metrics.LoginRefused(LoginKind::kStatusPage, Refusal::kThrottled);
      return ShowLogin(*keys, WordsOf(request), 429, WordsOf(request).Text(kTooManySignIns),
                       "console sign-in refused: throttled");
    case LoginGate::kUnavailable: return Unavailable("console sign-in:");
  }
  return std::nullopt;
}

// The order of the checks matters: pages open to everyone, then the session, then the CSRF token,
// then the action's name and the operator's role.
HttpReply HandleConsole(ServerContext& context, const HttpRequest& request) {
  const std::shared_ptr<const ConsoleKeys> keys = ConsoleKeysOf(context);
  if (!keys) return Unavailable("console:");
  // The path must begin with kPathConsole: "/console" leaves an empty page, the overview, and
  // "/console/devices" leaves "/devices".
  const std::string page = request.path.substr(std::string_view(kPathConsole).size());
  const bool post = request.method == "POST";
  const ConsoleWords words = WordsOf(request);
  if (page == "/login") {
    if (post) return SignIn(context, *keys, request);
    return ShowLogin(*keys, words, 200, "", "console sign-in page");
  }
  // Placed before the session check because a signed-out reader may switch too. A POST to it goes
  // on and ends as an unknown action.
  if (page == "/language" && !post) return ChooseLanguage(request);
  bool unavailable = false;
  const std::optional<ConsoleUser> user = UserOf(context, *keys, request, unavailable);
  if (unavailable) return Unavailable("console:");
  if (!user) {
    // A redirect would drop the posted form without a word, so a POST gets a 403 that says where
    // to sign in.
    if (post) return TextReply(403, words.Text(kSignInFirst, {kPathConsoleLogin}), "console: not signed in");
    return Redirect(kPathConsoleLogin, "console: not signed in");
  }
  if (!post) return PageReply(context, *user, page, request, 200, "");
  // Signing out is covered as well. The token must fit the session cookie of this same request, as
  // UserOf handed it to the page.
  if (!keys->CsrfMatches(CookieValue(request.Header("Cookie"), kSessionCookieName), request.Param("csrf"))) {
    return TextReply(403, words.Text(kNoCsrfToken), "console: no CSRF token");
  }
  // Stands before the role check, so that viewers can sign out.
  if (page == "/logout") return SignOut(context, *user);
  // Act takes any page besides "/rollout" and "/pin" for a change of tags, so a new action needs a
  // branch there before it is let through here.
  if (page != "/rollout" && page != "/pin" && page != "/tags") {
    return TextReply(404, words.Text(kNoSuchAction), "console: no action " + page);
  }
  if (!user->CanAct()) {
    return TextReply(403, words.Text(kViewerCannotAct), "console: viewer " + user->name);
  }
  return Act(context, *user, page, request);
}

}  // namespace jov_server
