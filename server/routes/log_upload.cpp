/*
 * Takes in a device's log while its form is still arriving. The constructor settles whose log it
 * is and where it goes, then opens it; PartData sorts the pieces into file and name; Finish picks
 * the reply and discards the log unless that reply is a 200. A refusal from the constructor stays
 * in refusal_ and outranks whatever follows. Pieces must come in order, part after part, since
 * key, offset and the end of the last piece are all that tells where a part begins.
 */
#include "server/routes/log_upload.h"

#include <algorithm>

#include "server/common/clock.h"
#include "server/common/request_log.h"
#include "server/routes/log_refusal.h"
#include "server/routes/route_support.h"

namespace jov_server {

LogUpload::LogUpload(ServerContext& context, const HttpRequest& request) : context_(context) {
  std::string id;
  bool unavailable = false;
  const std::optional<SessionView> session = SessionOf(context, request, id, unavailable);
  if (!session) {
    refusal_ = WithoutSession(unavailable);
    return;
  }
  // Copied out here because PartData, Finish and Store get neither the request nor the session.
  note_ = SerialForLog(session->serial);
  serial_ = session->serial;
  const std::string type = request.Header("Content-Type");
  if (type.compare(0, 19, "multipart/form-data") != 0) {
    refusal_ = TextReply(400, "expected a multipart form with the parts \"file\" and \"name\"",
                         note_ + " not a log upload form");
    return;
  }
  if (!session->logFolder) {
    refusal_ = TextReply(400, "the folder announced last was refused", note_ + " upload refused after a refused folder");
    return;
  }
  where_ = *session->logFolder;
  // The request's own size bounds the log's, and reserves the room for it.
  long declared = 0;
  // Starts at the limit and can only shrink: with a limit of 1000, a Content-Length of 300
  // reserves 300, while 5000, a negative or an unreadable one reserves 1000.
  std::uint64_t reserve = context.settings.maxUpload;
  if (ParseInt(request.Header("Content-Length"), declared) && declared >= 0) {
    reserve = std::min<std::uint64_t>(reserve, static_cast<std::uint64_t>(declared));
  }
  started_ = log_.Begin(context.logStore, session->serial, *session->logFolder, reserve, beginError_);
  if (!started_) refusal_ = LogRefusal(context, beginError_, "log refused", note_);
}

void LogUpload::PartData(std::string_view key, std::uint64_t offset, const char* data, std::size_t length) {
  // A piece at offset 0 starts a part, unless it follows an empty piece of
  // the same part.
  const bool newPart = offset == 0 && !(key == currentKey_ && currentEnd_ == 0 && (inFile_ || inName_));
  // An empty "file" piece at 0 followed by 500 bytes at 0 must not start anew: fileSeen_ is
  // already true, so inFile_ would turn false and the 500 bytes would be dropped.
  if (newPart) {
    currentKey_ = std::string(key.substr(0, 64));
    inFile_ = key == "file" && !fileSeen_;
    inName_ = key == "name" && !nameSeen_;
    fileSeen_ = fileSeen_ || inFile_;
    nameSeen_ = nameSeen_ || inName_;
  }
  currentEnd_ = offset + length;
  if (inFile_ && started_ && !tooLarge_) {
    // Exactly maxUpload bytes still fit. The piece that would pass the limit is not written, nor
    // is any after it.
    if (log_.Size() + length > context_.settings.maxUpload) {
      tooLarge_ = true;
    } else {
      log_.Append(data, length);
    }
  } else if (inName_ && name_.size() <= 1024) {
    // Keeps at most 1025 bytes: with 1000 held, a piece of 100 adds 25. At 1025 this branch is no
    // longer entered, so the subtraction cannot wrap.
    name_.append(data, std::min<std::size_t>(length, 1025 - name_.size()));
  }
}

HttpReply LogUpload::Finish(bool formRead) {
  if (refusal_) return *refusal_;
  HttpReply reply = Store(formRead);
  // Nothing half-received stays behind a refusal.
  if (reply.status != 200) log_.Discard();
  return reply;
}

HttpReply LogUpload::Store(bool formRead) {
  if (!formRead) {
    HttpReply reply = TextReply(400, "the upload form cannot be read", note_ + " malformed upload form");
    reply.close = true;
    return reply;
  }
  if (!fileSeen_ || !nameSeen_) {
    return TextReply(400, "expected a multipart form with the parts \"file\" and \"name\"",
                     note_ + " not a log upload form");
  }
  if (tooLarge_) return TextReply(413, "the log is larger than this server accepts", note_ + " log too large");
  LogError error;
  StoredLog stored;
  if (!log_.Finish(name_, stored, error)) return LogRefusal(context_, error, "log refused", note_);
  // The device deletes its copy on a 2xx: only a log that is in the index
  // too is acknowledged. Sent again, it finds its bytes stored and is
  // indexed then.
  const std::string path = where_.empty() ? stored.name : where_ + "/" + stored.name;
  if (!context_.storage->RecordLog(LogRecord{serial_, path, log_.Size(), UnixSeconds()})) {
    LogMessage("cannot record a log: " + context_.storage->LastError());
    return Unavailable(note_ + " log " + LogField(path, 512) + " stored, not indexed;");
  }
  const std::string how = stored.duplicate ? " already stored as " : " stored ";
  return TextReply(200, "OK", note_ + how + LogField(path, 512) + " (" + std::to_string(log_.Size()) + " bytes)");
}

}  // namespace jov_server
