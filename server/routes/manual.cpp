/*
 * Answers a device's request for the manual: it checks the password, counts the outcome with the
 * throttle, and replies with an address to fetch the file from. Whether the serial is locked out
 * is not asked here but in Router::RefusedBeforeHash.
 */
#include "server/routes/manual.h"

#include "protocol/replies.h"
#include "protocol/requests.h"
#include "server/common/request_log.h"
#include "server/routes/route_support.h"

namespace jov_server {

HttpReply HandleManualQuery(ServerContext& context, const HttpRequest& request) {
  const std::string serial = request.Param("serial");
  const std::string note = SerialForLog(serial);
  const LoginCheck login = context.accounts.Verify(serial, request.Param("pwd"));
  if (login == LoginCheck::kUnavailable) return Unavailable(note);
  if (login == LoginCheck::kRefused) {
    // A failure that cannot be counted would let guessing run unthrottled.
    if (!context.throttle.Failed(serial, ThrottledAddress(request.peer))) return Unavailable(note);
    context.metrics.LoginRefused(LoginKind::kDevice, Refusal::kWrong);
    // Status 200 even for a refusal: the tool goes by the body's first letter.
    return TextReply(200, kLoginRefused, note + " login refused");
  }
  if (!context.throttle.Succeeded(serial, ThrottledAddress(request.peer))) return Unavailable(note);
  if (!context.settings.manual) return TextReply(404, "no manual is published", note + " no manual");
  const std::string address =
      context.AddressBase() + kPathManualFiles + UrlName(context.settings.manual->filename().string());
  // Measured after encoding, where a space in the file name takes three bytes instead of one. 499
  // bytes pass, 500 do not.
  if (address.size() > kMaxHandedOutAddress) {
    return TextReply(500, "the manual's address is too long for the tool", note + " manual address too long");
  }
  return TextReply(200, std::string(kManualReplyPrefix) + address, note + " sent the manual's address");
}

}  // namespace jov_server
