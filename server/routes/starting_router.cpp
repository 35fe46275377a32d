/*
 * Sorts a request by its path with the functions of router.h, then refuses it with the same
 * Unavailable reply, whether asked before the hash, for a form receiver or through Handle. It
 * holds the settings by reference, so they must outlive the router.
 */
#include "server/routes/starting_router.h"

#include "server/routes/route_support.h"
#include "server/routes/router.h"

namespace jov_server {

namespace {

constexpr const char* kNote = "starting, no database yet:";

// An upload refused before its body is read.
class RefusedForm final : public FormReceiver {
 public:
  RefusedForm() : refusal_(Unavailable(kNote)) {}
  const std::optional<HttpReply>& Refusal() const override { return refusal_; }
  void PartData(std::string_view, std::uint64_t, const char*, std::size_t) override {}
  HttpReply Finish(bool) override { return *refusal_; }

 private:
  // Set at construction and never cleared, so Finish can dereference it unchecked.
  std::optional<HttpReply> refusal_;
};

}  // namespace

RouteTraits StartingRouter::TraitsOf(const HttpRequest& request) const {
  const Route route = RouteOf(request.path);
  RouteTraits traits;
  traits.exists = route != Route::kNone;
  traits.methodFits = MethodFits(route, request.method);
  traits.bodyLimit = BodyLimitOf(route, settings_);
  traits.streamsForm = route == Route::kLogUpload;
  // RouteNames follows the order of Route, so the enum value is also the index of the route's
  // name.
  traits.metricsRoute = static_cast<std::size_t>(route);
  return traits;
}

std::optional<HttpReply> StartingRouter::RefusedBeforeHash(const HttpRequest&) { return Unavailable(kNote); }

std::unique_ptr<FormReceiver> StartingRouter::ReceiveForm(const HttpRequest&) {
  return std::make_unique<RefusedForm>();
}

HttpReply StartingRouter::Handle(const HttpRequest&) { return Unavailable(kNote); }

}  // namespace jov_server
