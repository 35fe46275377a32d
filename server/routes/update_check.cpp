/*
 * Runs one device's check from login to reply. The password is verified and the outcome given to
 * the throttle; an outdated client is then sent an address and nothing else. Other devices get a
 * list, either of the release chosen for their placement or of a fresh catalog scan, together with
 * a session cookie for the downloads. The login's stamp travels from Verify into that session, and
 * the check-in is recorded only once the session exists.
 */
#include "server/routes/update_check.h"

#include "protocol/replies.h"
#include "protocol/requests.h"
#include "server/catalog/update_list_reply.h"
#include "server/common/clock.h"
#include "server/common/request_log.h"
#include "server/releases/release_choice.h"
#include "server/routes/route_support.h"

namespace jov_server {

namespace {

// The client version as recorded for the fleet: the device's own text,
// so printable ASCII only and short.
std::string VersionForRecord(std::string_view text) {
  std::string out;
  // A space becomes '?' too, so "2.1 beta" is recorded as "2.1?beta". Bytes from 0x80 up fail one
  // of the two tests whether char is signed or not.
  for (const char c : text.substr(0, 32)) out.push_back(c > 0x20 && c < 0x7F ? c : '?');
  return out;
}

// Secure over TLS: a browser then never sends the session in the clear.
// Over plain HTTP (the tool's libcurl) it could not be sent back at all.
std::string SessionCookie(const std::string& id, bool overTls) {
  return std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict" + (overTls ? "; Secure" : "");
}

}  // namespace

HttpReply HandleUpdateCheck(ServerContext& context, const HttpRequest& request) {
  const std::string serial = request.Param("serial");
  std::string note = SerialForLog(serial);
  if (request.Param("notify") == "1") note += " notify";
  if (request.Param("batch") == "1") note += " batch";

  std::string stamp;
  // Captures the note by reference, so a failure late in the check also logs what was added since,
  // such as the release number.
  const auto unavailable = [&] {
    context.metrics.Check(CheckResult::kUnavailable);
    return Unavailable(note);
  };
  const LoginCheck login = context.accounts.Verify(serial, request.Param("pwd"), &stamp);
  if (login == LoginCheck::kUnavailable) return unavailable();
  if (login == LoginCheck::kRefused) {
    // A failure that cannot be counted would let guessing run unthrottled.
    if (!context.throttle.Failed(serial, ThrottledAddress(request.peer))) return unavailable();
    context.metrics.LoginRefused(LoginKind::kDevice, Refusal::kWrong);
    context.metrics.Check(CheckResult::kRefused);
    // The refusal is told by the body; the status stays 200.
    return TextReply(200, kLoginRefused, note + " login refused");
  }
  if (!context.throttle.Succeeded(serial, ThrottledAddress(request.peer))) return unavailable();

  long clientVersion = 0;
  const std::string versionText = request.Param("clientversion");
  // Only a version that parses and is strictly lower is sent the address: with 12 published, 11
  // gets it and 12 goes on to the list. A text ParseInt rejects goes on to the list as well.
  if (context.settings.client && ParseInt(versionText, clientVersion) &&
      clientVersion < context.settings.clientVersion) {
    const std::string address =
        context.AddressBase() + kPathClientFiles + UrlName(context.settings.client->filename().string());
    if (address.size() > kMaxHandedOutAddress) {
      return TextReply(500, "the client's address is too long for the tool", note + " client address too long");
    }
    // Zero files and zero bytes, since this reply carries no list; no session is made either.
    Recorded(context, context.storage->RecordCheck(serial, UnixSeconds(), VersionForRecord(versionText), 0, 0), "a check-in");
    context.metrics.Check(CheckResult::kClient);
    return TextReply(200, std::string(kClientAnnouncementPrefix) + address,
                     note + " clientversion=" + LogField(versionText, 32) + " sent the client's address");
  }

  std::shared_ptr<const EntryList> list;
  std::shared_ptr<const std::string> encoded;
  std::optional<std::int64_t> release;
  if (context.releases) {
    const std::optional<DevicePlacement> placement = context.storage->PlacementOf(serial);
    if (!placement) return unavailable();
    const ReleaseChoice choice = ChooseRelease(serial, *placement);
    release = choice.release;
    // Tells a failed read, which is answered as unavailable, from a null list without failure,
    // which means that nothing is published for the group.
    bool failed = false;
    if (release) {
      list = context.releases->Of(*release, &failed);
      encoded = context.releases->ReplyOf(*release, &failed);
    }
    if (failed) return unavailable();
    if (!list) {
      context.metrics.Check(CheckResult::kNoList);
      const std::string why = "no release is published for the group " + choice.group;
      return TextReply(503, why, note + " no list: " + why);
    }
    // The release is set here: a list was loaded only if one was chosen, and a null list has
    // already returned.
    note += " release " + std::to_string(*release) + (choice.pinned ? " (pinned)" : " of " + choice.group);
  } else {
    CatalogScan scan = context.catalog.Scan();
    for (const std::string& problem : scan.problems) LogMessage("not published: " + problem);
    // An empty catalog is refused rather than sent as an empty list, and one over the limit is
    // refused whole, not cut short.
    if (scan.entries.empty() || scan.entries.size() > kMaxListEntries) {
      context.metrics.Check(CheckResult::kNoList);
      const std::string why = scan.entries.empty() ? "the catalog holds no file to publish"
                                                   : "the catalog holds more files than one list can carry";
      return TextReply(503, why, note + " no list: " + why);
    }
    list = context.SharedList(std::move(scan.entries));
  }
  // Count and bytes must be taken before the session is made, because without a release the list
  // is moved into it and must not be read afterwards.
  const std::size_t count = list->size();
  std::uint64_t listBytes = 0;
  for (const CatalogEntry& entry : *list) listBytes += entry.size;
  // A release's ready-made encoding goes out as the shared body, leaving the reply's own text
  // empty; without one, the list is encoded here for this reply.
  HttpReply reply = TextReply(200, encoded ? std::string() : EncodeUpdateList(*list),
                              note + " list of " + std::to_string(count) + " files");
  reply.sharedBody = encoded;
  reply.contentType = "application/octet-stream";
  // A release session keeps only the release number, while a catalog session keeps the list
  // itself. Only one branch runs, so the stamp is moved once.
  const std::optional<std::string> session =
      release ? context.sessions.CreateForRelease(serial, std::move(stamp), *release)
              : context.sessions.Create(serial, std::move(stamp), std::move(list));
  // Without a session the device could not fetch its files, so the finished list is dropped and
  // nothing is recorded as sent.
  if (!session) return unavailable();
  reply.headers.emplace_back("Set-Cookie", SessionCookie(*session, request.overTls));
  Recorded(context, context.storage->RecordCheck(serial, UnixSeconds(), VersionForRecord(versionText), count, listBytes),
           "a check-in");
  if (release) Recorded(context, context.storage->RecordReleaseSent(serial, *release, UnixSeconds()), "a release sent");
  context.metrics.Check(CheckResult::kList);
  return reply;
}

}  // namespace jov_server
