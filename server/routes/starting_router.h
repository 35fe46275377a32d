// The routes of an instance that started while its database could not be
// reached: every request is answered 503 with Retry-After (the health
// check included, so the proxy sends nothing here), until the server has
// its database and hands the front its real routes.
#pragma once

#include "server/http/request_router.h"
#include "server/server_settings.h"

namespace jov_server {

class StartingRouter final : public RequestRouter {
 public:
  explicit StartingRouter(const ServerSettings& settings) : settings_(settings) {}

  RouteTraits TraitsOf(const HttpRequest& request) const override;
  std::optional<HttpReply> RefusedBeforeHash(const HttpRequest& request) override;
  std::unique_ptr<FormReceiver> ReceiveForm(const HttpRequest& request) override;
  HttpReply Handle(const HttpRequest& request) override;

 private:
  const ServerSettings& settings_;
};

}  // namespace jov_server
