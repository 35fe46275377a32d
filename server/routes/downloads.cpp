#include "server/routes/downloads.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "protocol/replies.h"
#include "server/common/clock.h"
#include "server/common/percent_encoding.h"
#include "server/common/request_log.h"
#include "server/releases/rollout_keeper.h"
#include "server/routes/file_form.h"
#include "server/routes/route_support.h"
#include "server/routes/update_outcome.h"

namespace jov_server {

namespace {

bool ParseUnsigned(std::string_view text, std::uint64_t& value) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// One "bytes=first-last", "bytes=first-" or "bytes=-suffix" range of a
// file of `size` bytes; false for anything else, several ranges included.
bool SingleRange(std::string_view header, std::uint64_t size, std::uint64_t& first, std::uint64_t& length) {
  constexpr std::string_view kUnit = "bytes=";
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
    first = size - std::min(b, size);
    length = size - first;
    return true;
  }
  if (!ParseUnsigned(from, a) || a >= size) return false;
  if (to.empty()) {
    b = size - 1;
  } else if (!ParseUnsigned(to, b) || b < a) {
    return false;
  }
  first = a;
  length = std::min(b, size - 1) - a + 1;
  return true;
}

}  // namespace

HttpReply HandleGetFile(ServerContext& context, const HttpRequest& request) {
  std::string id;
  bool unavailable = false;
  const std::optional<SessionView> session = SessionOf(context, request, id, unavailable);
  if (!session) return WithoutSession(unavailable);
  const std::string note = SerialForLog(session->serial);

  long index = 0;
  const std::string indexText = request.Param("f");
  if (ParseInt(indexText, index) && index == -1) {
    context.sessions.End(id);
    Recorded(context, context.storage->RecordUpdateEnd(session->serial, UnixSeconds()), "an update's end");
    std::string how;
    if (session->release) {
      const ReportedOutcome reported = OutcomeOf(request, *session->list);
      const bool recorded = context.storage->RecordReleaseEnd(session->serial, *session->release, UnixSeconds(),
                                                              reported.outcome, reported.reason);
      Recorded(context, recorded, "an update's outcome");
      // Counted as stored, so the counter and the database agree.
      if (recorded) {
        context.metrics.Outcome(reported.outcome == UpdateOutcome::kSucceeded ? OutcomeKind::kSucceeded
                                : reported.outcome == UpdateOutcome::kFailed  ? OutcomeKind::kFailed
                                                                              : OutcomeKind::kEnded);
      }
      // A rollout waiting for this device's outcome moves on at once.
      if (!JudgeRollouts(*context.storage, UnixSeconds())) LogMessage("cannot judge the rollouts");
      how = reported.outcome == UpdateOutcome::kSucceeded ? ": succeeded"
            : reported.outcome == UpdateOutcome::kFailed  ? ": failed, " + LogField(reported.reason, 300)
                                                          : "";
    }
    HttpReply reply = TextReply(200, "", note + " update ended" + how);
    reply.headers.emplace_back("Set-Cookie",
                               std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    return reply;
  }
  if (!ParseInt(indexText, index) || index < 0 || static_cast<std::size_t>(index) >= session->list->size()) {
    return TextReply(404, "no entry " + LogField(indexText, 32) + " in this update's list", note + " no such entry");
  }

  const CatalogEntry& entry = (*session->list)[static_cast<std::size_t>(index)];
  const bool byProxy = !context.settings.accelRedirect.empty();
  struct stat info {};
  std::shared_ptr<OpenFile> file;
  if (!byProxy) file = OpenForDownload(entry.file, info);
  const bool readable = byProxy ? stat(entry.file.c_str(), &info) == 0 && S_ISREG(info.st_mode) : file != nullptr;
  if (!readable) {
    LogMessage("cannot read " + entry.file.string());
    return TextReply(500, "the file cannot be read", note + " entry " + indexText + " cannot be read");
  }
  const std::int64_t mtimeNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  // A stored release file is written once under its digest: only the
  // catalog's files may change under a list.
  const bool catalogFileChanged = context.store == nullptr && mtimeNs != entry.mtimeNs;
  if (static_cast<std::uint64_t>(info.st_size) != entry.size || catalogFileChanged) {
    // Its bytes would not match the size and digest the list promised.
    return TextReply(409, "the file changed since the list was sent; start the update again",
                     note + " entry " + indexText + " changed since the list");
  }
  Recorded(context, context.storage->RecordFileSent(session->serial, entry.size), "a download");
  if (session->release) {
    Recorded(context, context.storage->RecordReleaseFileSent(session->serial, *session->release), "a release's download");
  }
  // A download is the whole file after "BF", never a part of it: any
  // Range header is ignored. A release's file may come in a smaller form
  // made in advance, when the tool says it takes it (file_form.h).
  ChosenForm form;
  struct stat formInfo {};
  std::shared_ptr<OpenFile> formFile;
  if (context.store != nullptr) {
    form = ChooseForm(context.store->Root(), entry.file.filename().string(), request);
    // A form removed since it was found (a prune) leaves the whole file.
    if (form.form != ContentForm::kWhole && !byProxy) formFile = OpenForDownload(form.file, formInfo);
    if (form.form != ContentForm::kWhole && !byProxy && !formFile) form = {};
  }
  const std::string what = note + " entry " + indexText + " " + LogField(entry.publishedPath) +
                           (form.form == ContentForm::kWhole ? "" : std::string(" as ") + FormName(form.form));
  if (byProxy) {
    // The proxy sends "BF" and the file (its location for these adds the
    // prefix and ignores ranges, and passes X-Jov-Form on).
    HttpReply reply = TextReply(200, "", what + " (by the proxy)");
    reply.contentType = "application/octet-stream";
    const bool fromStore = context.store != nullptr;
    const std::filesystem::path& sent = form.form == ContentForm::kWhole ? entry.file : form.file;
    reply.headers.emplace_back(
        "X-Accel-Redirect", AccelTarget(context.settings.accelRedirect, fromStore ? kAccelStore : kAccelCatalog,
                                        fromStore ? context.store->Root() : context.settings.catalog, sent));
    reply.headers.emplace_back(std::string(kFormField), FormName(form.form));
    return reply;
  }
  HttpReply reply = TextReply(200, std::string(kFileReplyPrefix), what);
  reply.contentType = "application/octet-stream";
  if (formFile) {
    reply.file = std::move(formFile);
    reply.fileLength = static_cast<std::uint64_t>(formInfo.st_size);
  } else {
    reply.file = std::move(file);
    reply.fileLength = entry.size;
  }
  // Only a release's file may come in another form; the catalog's answer
  // is an older server's.
  if (context.store != nullptr) reply.headers.emplace_back(std::string(kFormField), FormName(form.form));
  return reply;
}

HttpReply HandleFileDownload(const ServerContext& context, const std::optional<std::filesystem::path>& configured,
                             std::string_view prefix, const char* accelLocation, const char* contentType,
                             const HttpRequest& request) {
  const std::string requested = PercentDecoded(std::string_view(request.path).substr(prefix.size()), false);
  if (!configured || requested != configured->filename().string()) return TextReply(404, "not found");
  if (!context.settings.accelRedirect.empty()) {
    // The proxy sends it, ranges included.
    HttpReply reply = TextReply(200, "", "sent by the proxy");
    reply.contentType = contentType;
    reply.headers.emplace_back("X-Accel-Redirect", AccelTarget(context.settings.accelRedirect, accelLocation,
                                                               configured->parent_path(), *configured));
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
  if (!range.empty() && SingleRange(range, size, first, length)) {
    reply.status = 206;
    reply.fileOffset = first;
    reply.fileLength = length;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(first + length - 1) + "/" + std::to_string(size));
  }
  return reply;
}

}  // namespace jov_server
