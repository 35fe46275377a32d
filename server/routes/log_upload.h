// The log upload (POST /script/logupload.php): its multipart form arrives
// part by part. The "file" part is written to disk as it comes, the "name"
// part (which the tool sends after it) is kept; other parts are dropped.
// The log is acknowledged once it is stored and indexed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/http_message.h"
#include "server/http/request_router.h"
#include "server/logs/log_store.h"
#include "server/routes/route_context.h"

namespace jov_server {

class LogUpload final : public FormReceiver {
 public:
  LogUpload(ServerContext& context, const HttpRequest& request);

  const std::optional<HttpReply>& Refusal() const override { return refusal_; }
  void PartData(std::string_view key, std::uint64_t offset, const char* data, std::size_t length) override;
  HttpReply Finish(bool formRead) override;

 private:
  HttpReply Store(bool formRead);

  ServerContext& context_;
  std::optional<HttpReply> refusal_;
  std::string note_;
  std::string serial_;
  std::string where_;
  bool fileSeen_ = false;
  bool nameSeen_ = false;
  std::string currentKey_;
  std::uint64_t currentEnd_ = 0;
  bool inFile_ = false;
  bool inName_ = false;
  bool tooLarge_ = false;
  std::string name_;
  bool started_ = false;
  LogError beginError_;
  IncomingLog log_;
};

}  // namespace jov_server
