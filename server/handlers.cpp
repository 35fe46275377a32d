/*
 * Answers the update tool's requests: login and list, file downloads, log folders and uploads, the
 * manual and the newer client. An update check verifies the password and creates a session that
 * holds the list just sent; the download, folder and upload requests that follow find that session
 * by its cookie. Handle serves every route but the log upload, which goes through a LogUpload
 * object: constructed first, then fed by PartData, then asked for its reply by Finish. Logins are
 * refused with status 200 and a text, because the tool looks at the body.
 */
#include "protocol/replies.h"
#include "server/handlers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <memory>
#include <string>

#include "server/form_fields.h"
#include "server/request_log.h"
#include "server/status_page.h"
#include "server/update_list.h"

namespace jov_server {

namespace {

// The tool reads an address of at most 499 bytes.
constexpr std::size_t kMaxHandedOutAddress = 499;

// "I" is all the tool looks at; the rest is for people reading a capture.
constexpr const char* kLoginRefused = "I: login refused";

std::string SessionIdOf(const HttpRequest& request) {
  return SessionStore::IdFromCookieHeader(request.Header("Cookie"));
}

// The note comes first in the log text, so a caller can say how far the request got before the
// database failed, as LogUpload::Store does.
HttpReply Unavailable(const std::string& note) {
  return TextReply(503, "the service cannot reach its database; try again in a minute", note + " database unavailable");
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The client version as recorded for the fleet: the device's own text,
// so printable ASCII only and short.
std::string VersionForRecord(std::string_view text) {
  std::string out;
  // A space becomes "?" too, so "1 2" is recorded as "1?2". Bytes from 0x80 up fail the test
  // whether char is signed or not.
  for (const char c : text.substr(0, 32)) out.push_back(c > 0x20 && c < 0x7F ? c : '?');
  return out;
}

// The fleet's records are a view: a failure to write one is logged, never
// turned into a failed update.
void Recorded(ServerContext& context, bool written, const char* what) {
  if (!written) LogMessage(std::string("cannot record ") + what + ": " + context.storage->LastError());
}

HttpReply NoSession() {
  return TextReply(403, "no session: log in with " + std::string(kPathUpdateCheck) + " first", "no session");
}

// The session a request belongs to, while its account still has the
// password it logged in with.
std::optional<SessionView> SessionOf(ServerContext& context, const HttpRequest& request, std::string& id) {
  // Handed back to the caller, which needs it to end the session or to change its log folder.
  id = SessionIdOf(request);
  if (id.empty()) return std::nullopt;
  std::optional<SessionView> session = context.sessions.Touch(id);
  if (!session) return std::nullopt;
  const std::optional<std::string> stamp = context.accounts.StampOf(session->serial);
  // Without a stamp the request is refused but the session stays; only a stamp that differs ends
  // it.
  if (!stamp) return std::nullopt;
  if (*stamp != session->accountStamp) {
    context.sessions.End(id);
    return std::nullopt;
  }
  return session;
}

std::string SessionCookie(const std::string& id) {
  // There is no Max-Age, so the cookie carries no expiry of its own. HandleGetFile clears it with
  // the same name and Path, which a client needs to match the two; change them together.
  return std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict";
}

// Unreserved characters (and "/" when `keepSlash`) as they are, every
// other byte percent-encoded.
std::string PercentEncoded(std::string_view text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // The shifts below need the unsigned value: a negative char would index outside kHex. The two
    // bytes C3 A9 become "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~' || (keepSlash && c == '/');
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

// An address segment for a file name.
std::string UrlName(const std::string& name) { return PercentEncoded(name, false); }

bool ParseInt(const std::string& text, long& value) {
  // The whole text must be the number: "12x", " 12" and "+12" fail, and so does a value too large
  // for a long. "12x" still leaves 12 in `value`, so use it only after true.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool ParseUnsigned(std::string_view text, std::uint64_t& value) {
  // Digits only, so no sign gets through; a number of 2^64 or more fails in from_chars.
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// The file named by its absolute path in an X-Accel-Redirect under
// `prefix`, percent-encoded (the proxy decodes it).
std::string AccelTarget(const std::string& prefix, const std::filesystem::path& file) {
  // The path's own leading slash joins the two: "/p/get" and "/srv/a b" give "/p/get/srv/a%20b".
  return prefix + PercentEncoded(file.string(), true);
}

// Opens `path` for a download; the file and its size, or none.
std::shared_ptr<OpenFile> OpenForDownload(const std::filesystem::path& path, struct stat& info) {
  auto file = std::make_shared<OpenFile>();
  file->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Asks the open descriptor, not the path, so size and time belong to the very file that is sent
  // even if the path is replaced meanwhile. Opening a directory for reading succeeds, hence the
  // check for a regular file.
  if (file->fd < 0 || fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  return file;
}

// Logs the device in and gives one of two answers: the address of a newer client, without a
// session, or the list of files together with a new session's cookie. Every failure before that
// returns early, so a refused or failed check is not recorded as a check-in.
HttpReply HandleUpdateCheck(ServerContext& context, const HttpRequest& request) {
  const std::string serial = request.Param("serial");
  std::string note = SerialForLog(serial);
  if (request.Param("notify") == "1") note += " notify";
  if (request.Param("batch") == "1") note += " batch";

  // Filled by Verify and kept in the session; SessionOf compares it with the account's current
  // stamp on each later request.
  std::string stamp;
  const LoginCheck login = context.accounts.Verify(serial, request.Param("pwd"), &stamp);
  if (login == LoginCheck::kUnavailable) return Unavailable(note);
  if (login == LoginCheck::kRefused) {
    context.throttle.Failed(serial, ThrottledAddress(request.peer));
    return TextReply(200, kLoginRefused, note + " login refused");
  }
  context.throttle.Succeeded(serial);

  long clientVersion = 0;
  const std::string versionText = request.Param("clientversion");
  // A version that is not a plain number counts as not older, and the device gets the list instead
  // of the client's address.
  if (context.settings.client && ParseInt(versionText, clientVersion) &&
      clientVersion < context.settings.clientVersion) {
    const std::string address =
        context.AddressBase() + kPathClientFiles + UrlName(context.settings.client->filename().string());
    // Measured after encoding, which can triple a name: 100 spaces take 300 bytes. A longer
    // address is refused here rather than cut short by the tool.
    if (address.size() > kMaxHandedOutAddress) {
      return TextReply(500, "the client's address is too long for the tool", note + " client address too long");
    }
    // The zeros stand for no list: this check-in sent no entries and no bytes.
    Recorded(context, context.storage->RecordCheck(serial, Now(), VersionForRecord(versionText), 0, 0), "a check-in");
    return TextReply(200, std::string(kClientAnnouncementPrefix) + address,
                     note + " clientversion=" + LogField(versionText, 32) + " sent the client's address");
  }

  CatalogScan scan = context.catalog.Scan();
  // Problem files are only logged; the entries that did scan are still published.
  for (const std::string& problem : scan.problems) LogMessage("not published: " + problem);
  if (scan.entries.empty() || scan.entries.size() > kMaxListEntries) {
    const std::string why = scan.entries.empty() ? "the catalog holds no file to publish"
                                                 : "the catalog holds more files than one list can carry";
    return TextReply(503, why, note + " no list: " + why);
  }
  // Count and bytes are taken now, because the entries are moved away just below.
  const std::size_t count = scan.entries.size();
  std::uint64_t listBytes = 0;
  for (const CatalogEntry& entry : scan.entries) listBytes += entry.size;
  std::shared_ptr<const EntryList> list = context.SharedList(std::move(scan.entries));
  // The reply is encoded from the same list the session keeps, so the index the device asks for
  // later means the same entry. This has to happen before `list` is moved into the session.
  HttpReply reply = TextReply(200, EncodeUpdateList(*list), note + " list of " + std::to_string(count) + " files");
  reply.contentType = "application/octet-stream";
  const std::optional<std::string> session = context.sessions.Create(serial, std::move(stamp), std::move(list));
  if (!session) return Unavailable(note);
  reply.headers.emplace_back("Set-Cookie", SessionCookie(*session));
  Recorded(context, context.storage->RecordCheck(serial, Now(), VersionForRecord(versionText), count, listBytes),
           "a check-in");
  return reply;
}

// Serves entry `f` of the session's list, or ends the update when `f` is -1. The list is the one
// sent at login, so later changes to the catalog do not shift the indexes; a file that changed
// since is refused instead.
HttpReply HandleGetFile(ServerContext& context, const HttpRequest& request) {
  std::string id;
  const std::optional<SessionView> session = SessionOf(context, request, id);
  if (!session) return NoSession();
  const std::string note = SerialForLog(session->serial);

  long index = 0;
  const std::string indexText = request.Param("f");
  if (ParseInt(indexText, index) && index == -1) {
    context.sessions.End(id);
    Recorded(context, context.storage->RecordUpdateEnd(session->serial, Now()), "an update's end");
    HttpReply reply = TextReply(200, "", note + " update ended");
    // An empty value with Max-Age=0 makes the client drop the cookie.
    reply.headers.emplace_back("Set-Cookie",
                               std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    return reply;
  }
  // Text that is no number gets the same 404 as an index out of range. With 3 entries, 0 to 2
  // pass; -2 is caught before the cast to an unsigned type.
  if (!ParseInt(indexText, index) || index < 0 || static_cast<std::size_t>(index) >= session->list->size()) {
    return TextReply(404, "no entry " + LogField(indexText, 32) + " in this update's list", note + " no such entry");
  }

  const CatalogEntry& entry = (*session->list)[static_cast<std::size_t>(index)];
  const bool byProxy = !context.settings.accelRedirect.empty();
  struct stat info {};
  std::shared_ptr<OpenFile> file;
  if (!byProxy) file = OpenForDownload(entry.file, info);
  // With a proxy the file is only looked at, not opened, since the proxy reads it itself.
  const bool readable = byProxy ? stat(entry.file.c_str(), &info) == 0 && S_ISREG(info.st_mode) : file != nullptr;
  if (!readable) {
    LogMessage("cannot read " + entry.file.string());
    return TextReply(500, "the file cannot be read", note + " entry " + indexText + " cannot be read");
  }
  // Nanoseconds, so that a rewrite of the same length within one second still shows. The cast
  // comes first to multiply in 64 bits: 5 s and 7 ns give 5000000007.
  const std::int64_t mtimeNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  if (static_cast<std::uint64_t>(info.st_size) != entry.size || mtimeNs != entry.mtimeNs) {
    // Its bytes would not match the size and digest the list promised.
    return TextReply(409, "the file changed since the list was sent; start the update again",
                     note + " entry " + indexText + " changed since the list");
  }
  // Recorded before any byte leaves, so a download that breaks off counts in full.
  Recorded(context, context.storage->RecordFileSent(session->serial, entry.size), "a download");
  // A download is the whole file after "BF", never a part of it: any
  // Range header is ignored.
  const std::string what = note + " entry " + indexText + " " + LogField(entry.publishedPath);
  if (byProxy) {
    // The proxy sends "BF" and the file (its location for these adds the
    // prefix and ignores ranges).
    HttpReply reply = TextReply(200, "", what + " (by the proxy)");
    reply.contentType = "application/octet-stream";
    // "/get" and "/file" are separate locations at the proxy: downloads of the client and the
    // manual use "/file" and must not get the "BF" prefix.
    reply.headers.emplace_back("X-Accel-Redirect", AccelTarget(context.settings.accelRedirect + "/get", entry.file));
    return reply;
  }
  HttpReply reply = TextReply(200, std::string(kFileReplyPrefix), what);
  reply.contentType = "application/octet-stream";
  reply.file = std::move(file);
  // Equal to the file's size on disk, as checked above; the prefix in the body is not part of it.
  reply.fileLength = entry.size;
  return reply;
}

// Tries the folder out and stores only its name in the session; the upload that follows hands that
// name to the log store again. The session tells two cases apart: an empty name is the top folder,
// no name means the last folder was refused, and LogUpload then refuses uploads.
HttpReply HandleLogSetDir(ServerContext& context, const HttpRequest& request) {
  std::string id;
  const std::optional<SessionView> session = SessionOf(context, request, id);
  if (!session) return NoSession();
  const std::string note = SerialForLog(session->serial);

  const std::string value = request.Param("dir");
  LogError error;
  const int folder = context.logStore.OpenFolder(session->serial, value, error);
  if (folder < 0) {
    // When this cannot be saved the session keeps its last good folder;
    // the uploads that follow then fail the same way, on the device's
    // next update at the latest.
    if (!context.sessions.SetLogFolder(id, std::nullopt)) return Unavailable(note);
    if (error.status >= 500) LogMessage(SerialForLog(session->serial) + ": " + error.detail);
    return TextReply(error.status, "folder refused: " + error.reply, note + " folder refused: " + error.detail);
  }
  // Opening was only the test, so the descriptor is not kept between requests.
  close(folder);
  if (!context.sessions.SetLogFolder(id, value)) return Unavailable(note);
  return TextReply(200, "OK", note + " folder " + (value.empty() ? "(top)" : LogField(value)));
}

HttpReply HandleManualQuery(ServerContext& context, const HttpRequest& request) {
  const std::string serial = request.Param("serial");
  const std::string note = SerialForLog(serial);
  // No stamp is asked for, since this query creates no session.
  const LoginCheck login = context.accounts.Verify(serial, request.Param("pwd"));
  if (login == LoginCheck::kUnavailable) return Unavailable(note);
  if (login == LoginCheck::kRefused) {
    context.throttle.Failed(serial, ThrottledAddress(request.peer));
    return TextReply(200, kLoginRefused, note + " login refused");
  }
  context.throttle.Succeeded(serial);
  // Comes after the login, so a caller without a valid password does not learn whether a manual is
  // published.
  if (!context.settings.manual) return TextReply(404, "no manual is published", note + " no manual");
  const std::string address =
      context.AddressBase() + kPathManualFiles + UrlName(context.settings.manual->filename().string());
  if (address.size() > kMaxHandedOutAddress) {
    return TextReply(500, "the manual's address is too long for the tool", note + " manual address too long");
  }
  return TextReply(200, std::string(kManualReplyPrefix) + address, note + " sent the manual's address");
}

// One "bytes=first-last", "bytes=first-" or "bytes=-suffix" range of a
// file of `size` bytes; false for anything else, several ranges included.
bool SingleRange(std::string_view header, std::uint64_t size, std::uint64_t& first, std::uint64_t& length) {
  constexpr std::string_view kUnit = "bytes=";
  // Compared exactly, so another unit or "Bytes=" is no range, and the caller sends the whole
  // file.
  if (header.substr(0, kUnit.size()) != kUnit) return false;
  header.remove_prefix(kUnit.size());
  const std::size_t dash = header.find('-');
  if (dash == std::string_view::npos || header.find(',') != std::string_view::npos) return false;
  const std::string_view from = header.substr(0, dash);
  const std::string_view to = header.substr(dash + 1);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (from.empty()) {
    if (!ParseUnsigned(to, b) || b == 0 || size == 0) return false;
    // The last `b` bytes: for a size of 1000, "bytes=-200" gives first 800 and length 200, and
    // "bytes=-5000" the whole file.
    first = size - std::min(b, size);
    length = size - first;
    return true;
  }
  // A start at or past the end is no range. This also refuses every start in an empty file, so
  // `size - 1` below cannot wrap.
  if (!ParseUnsigned(from, a) || a >= size) return false;
  if (to.empty()) {
    b = size - 1;
  } else if (!ParseUnsigned(to, b) || b < a) {
    return false;
  }
  first = a;
  // An end past the file is cut to its last byte: for a size of 1000, "bytes=990-2000" gives
  // length 10. Cutting before adding 1 also keeps the largest 64-bit end from overflowing.
  length = std::min(b, size - 1) - a + 1;
  return true;
}

// GET of the newer client or of the manual under the address handed out.
HttpReply HandleFileDownload(const ServerContext& context, const std::optional<std::filesystem::path>& configured,
                             std::string_view prefix, const char* contentType, const HttpRequest& request) {
  // RouteOf has made sure that the path starts with `prefix` and goes on after it; substr would
  // throw on a shorter path. The decoded name is only compared, and the file opened is the
  // configured one, so a request cannot choose another path.
  const std::string requested = PercentDecoded(std::string_view(request.path).substr(prefix.size()), false);
  if (!configured || requested != configured->filename().string()) return TextReply(404, "not found");
  if (!context.settings.accelRedirect.empty()) {
    // The proxy sends it, ranges included.
    HttpReply reply = TextReply(200, "", "sent by the proxy");
    reply.contentType = contentType;
    reply.headers.emplace_back("X-Accel-Redirect", AccelTarget(context.settings.accelRedirect + "/file", *configured));
    return reply;
  }
  struct stat info {};
  std::shared_ptr<OpenFile> file = OpenForDownload(*configured, info);
  if (!file) {
    LogMessage("cannot read " + configured->string());
    return TextReply(500, "the file cannot be read", "file cannot be read");
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  HttpReply reply;
  reply.contentType = contentType;
  reply.file = std::move(file);
  reply.fileLength = size;
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  // One range at most: a header asking for several (or for none that
  // makes sense) gets the whole file once.
  const std::string range = request.Header("Range");
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  // `first` and `length` count only when SingleRange returns true; otherwise the whole-file values
  // set above stand.
  if (!range.empty() && SingleRange(range, size, first, length)) {
    reply.status = 206;
    reply.fileOffset = first;
    reply.fileLength = length;
    // Both ends are inclusive: first 990 and length 10 of 1000 give "bytes 990-999/1000".
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(first + length - 1) + "/" + std::to_string(size));
  }
  return reply;
}

}  // namespace

// Fixed paths must match exactly. Under the two file prefixes exactly one non-empty segment is
// accepted: for a prefix "/x/", "/x/a" fits, "/x/" and "/x/a/b" do not.
Route RouteOf(std::string_view path) {
  if (path == kPathUpdateCheck) return Route::kUpdateCheck;
  if (path == kPathGetFile) return Route::kGetFile;
  if (path == kPathLogSetDir) return Route::kLogSetDir;
  if (path == kPathLogUpload) return Route::kLogUpload;
  if (path == kPathManual) return Route::kManual;
  if (path == kPathStatus) return Route::kStatus;
  if (path == kPathHealth) return Route::kHealth;
  const auto below = [&](std::string_view prefix) {
    return path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix &&
           path.find('/', prefix.size()) == std::string_view::npos;
  };
  if (below(kPathClientFiles)) return Route::kClientFile;
  if (below(kPathManualFiles)) return Route::kManualFile;
  return Route::kNone;
}

bool MethodFits(Route route, std::string_view method) {
  if (route == Route::kClientFile || route == Route::kManualFile || route == Route::kStatus ||
      route == Route::kHealth) {
    return method == "GET" || method == "HEAD";
  }
  // Includes unknown paths, so a GET of one fails here already.
  return method == "POST";
}

std::uint64_t BodyLimitOf(Route route, const ServerSettings& settings) {
  switch (route) {
    case Route::kLogUpload:
      // The extra room is for the form around the log: boundaries, part headers and the name. The
      // log alone is held to maxUpload in PartData, so a body within this limit can still be
      // refused as too large.
      return settings.maxUpload + kMaxFormBody;
    case Route::kClientFile:
    case Route::kManualFile:
    case Route::kStatus:
    case Route::kHealth:
    case Route::kNone:
      return 0;
    default:
      return kMaxFormBody;
  }
}

// A route whose handler starts checking a password must be added here and be covered by
// RefusedBeforeHash.
bool ChecksPassword(Route route) {
  return route == Route::kUpdateCheck || route == Route::kManual || route == Route::kStatus;
}

// Turns a login away without verifying its password; no value means it may go on to Handle. The
// body is the same as for a wrong password, and only the log note tells of the throttling.
std::optional<HttpReply> RefusedBeforeHash(ServerContext& context, const HttpRequest& request) {
  if (RouteOf(request.path) == Route::kStatus) return StatusRefusedBeforeHash(context, request);
  const std::string serial = request.Param("serial");
  // A serial that cannot be an account tells nothing by a quick answer.
  if (!IsValidSerial(serial)) return TextReply(200, kLoginRefused, SerialForLog(serial) + " login refused");
  if (!context.throttle.Allowed(serial, ThrottledAddress(request.peer))) {
    return TextReply(200, kLoginRefused, SerialForLog(serial) + " login refused: throttled");
  }
  return std::nullopt;
}

HttpReply Handle(ServerContext& context, Route route, const HttpRequest& request) {
  switch (route) {
    case Route::kUpdateCheck:
      return HandleUpdateCheck(context, request);
    case Route::kGetFile:
      return HandleGetFile(context, request);
    case Route::kLogSetDir:
      return HandleLogSetDir(context, request);
    case Route::kManual:
      return HandleManualQuery(context, request);
    case Route::kClientFile:
      // The prefix must be the one RouteOf matched for this route, because its length decides
      // where the file name starts.
      return HandleFileDownload(context, context.settings.client, kPathClientFiles, "application/octet-stream",
                                request);
    case Route::kManualFile:
      return HandleFileDownload(context, context.settings.manual, kPathManualFiles, "application/pdf", request);
    case Route::kStatus:
      return HandleStatusPage(context, request);
    case Route::kHealth:
      // One key lookup: cheap however many accounts there are.
      return context.storage->Setting(kAdminPasswordSetting) ? TextReply(200, "OK") : Unavailable("health check");
    // Uploads are not answered here but by LogUpload, which takes the body in pieces; one that
    // ends up here gets a 404.
    case Route::kLogUpload:
    case Route::kNone:
      break;
  }
  return TextReply(404, "not found");
}

// Settles whatever can be refused before the body is read. A refusal is kept, not sent: pieces may
// still arrive, are not stored because the log was never begun, and Finish then returns the
// refusal.
LogUpload::LogUpload(ServerContext& context, const HttpRequest& request) : context_(context) {
  std::string id;
  const std::optional<SessionView> session = SessionOf(context, request, id);
  if (!session) {
    refusal_ = NoSession();
    return;
  }
  note_ = SerialForLog(session->serial);
  serial_ = session->serial;
  const std::string type = request.Header("Content-Type");
  // 19 is the length of "multipart/form-data"; the boundary parameter after it is not compared.
  if (type.compare(0, 19, "multipart/form-data") != 0) {
    refusal_ = TextReply(400, "expected a multipart form with the parts \"file\" and \"name\"",
                         note_ + " not a log upload form");
    return;
  }
  // Only a missing folder is refused; an empty one is the top folder and goes on.
  if (!session->logFolder) {
    refusal_ = TextReply(400, "the folder announced last was refused", note_ + " upload refused after a refused folder");
    return;
  }
  where_ = *session->logFolder;
  started_ = log_.Begin(context.logStore, session->serial, *session->logFolder, beginError_);
  if (!started_ && beginError_.status >= 500) LogMessage(note_ + ": " + beginError_.detail);
  if (!started_) {
    refusal_ = TextReply(beginError_.status, "log refused: " + beginError_.reply, note_ + " log refused: " +
                                                                                       beginError_.detail);
  }
}

void LogUpload::PartData(std::string_view key, std::uint64_t offset, const char* data, std::size_t length) {
  // A piece at offset 0 starts a part, unless it follows an empty piece of
  // the same part.
  const bool newPart = offset == 0 && !(key == currentKey_ && currentEnd_ == 0 && (inFile_ || inName_));
  // Take an empty piece of "file" at offset 0 followed by 500 bytes at offset 0: as a new part the
  // second would find fileSeen_ set, and the log would be lost.
  if (newPart) {
    // A key cut at 64 bytes no longer equals the full one, which does no harm: such a part is
    // neither "file" nor "name".
    currentKey_ = std::string(key.substr(0, 64));
    // Only the first part of each name counts; a repeated one is passed over. Both tests must run
    // before the seen flags are updated.
    inFile_ = key == "file" && !fileSeen_;
    inName_ = key == "name" && !nameSeen_;
    fileSeen_ = fileSeen_ || inFile_;
    nameSeen_ = nameSeen_ || inName_;
  }
  currentEnd_ = offset + length;
  if (inFile_ && started_ && !tooLarge_) {
    // A log of exactly maxUpload bytes is accepted. Once the limit is passed the flag stays set,
    // so a later, smaller piece cannot be appended after a gap.
    if (log_.Size() + length > context_.settings.maxUpload) {
      tooLarge_ = true;
    } else {
      log_.Append(data, length);
    }
  } else if (inName_ && name_.size() <= 1024) {
    // Keeps up to 1025 bytes, one over 1024, so an overlong name still shows as overlong: with
    // 1000 held, a piece of 100 adds 25.
    name_.append(data, std::min<std::size_t>(length, 1025 - name_.size()));
  }
}

HttpReply LogUpload::Finish(bool formRead) {
  // The refusal from the constructor wins over anything found in the body.
  if (refusal_) return *refusal_;
  HttpReply reply = Store(formRead);
  // Nothing half-received stays behind a refusal.
  if (reply.status != 200) log_.Discard();
  return reply;
}

HttpReply LogUpload::Store(bool formRead) {
  if (!formRead) {
    HttpReply reply = TextReply(400, "the upload form cannot be read", note_ + " malformed upload form");
    // After a form that could not be read, the place where the next request starts is uncertain,
    // so the connection is not reused.
    reply.close = true;
    return reply;
  }
  if (!fileSeen_ || !nameSeen_) {
    return TextReply(400, "expected a multipart form with the parts \"file\" and \"name\"",
                     note_ + " not a log upload form");
  }
  // Checked before the log is finished, because what was received is cut off at the limit.
  if (tooLarge_) return TextReply(413, "the log is larger than this server accepts", note_ + " log too large");
  LogError error;
  StoredLog stored;
  if (!log_.Finish(name_, stored, error)) {
    if (error.status >= 500) LogMessage(note_ + ": " + error.detail);
    return TextReply(error.status, "log refused: " + error.reply, note_ + " log refused: " + error.detail);
  }
  // The device deletes its copy on a 2xx: only a log that is in the index
  // too is acknowledged. Sent again, it finds its bytes stored and is
  // indexed then.
  const std::string path = where_.empty() ? stored.name : where_ + "/" + stored.name;
  if (!context_.storage->RecordLog(LogRecord{serial_, path, log_.Size(), Now()})) {
    LogMessage("cannot record a log: " + context_.storage->LastError());
    return Unavailable(note_ + " log " + LogField(path, 512) + " stored, not indexed;");
  }
  // A duplicate is acknowledged like a new log, so a device that missed the first reply can delete
  // its copy.
  const std::string how = stored.duplicate ? " already stored as " : " stored ";
  return TextReply(200, "OK", note_ + how + LogField(path, 512) + " (" + std::to_string(log_.Size()) + " bytes)");
}

}  // namespace jov_server
