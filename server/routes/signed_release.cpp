#include "server/routes/signed_release.h"

#include "server/common/clock.h"
#include "server/common/request_log.h"
#include "server/releases/freshness_keeper.h"
#include "server/releases/release_document.h"
#include "server/releases/signed_releases.h"
#include "server/routes/route_support.h"

namespace jov_server {

namespace {

// 503 with Retry-After for a service that has roots but cannot sign
// freshness now: the maker's setup is under way (a key rotated, a root
// to add), not the device's fault.
HttpReply NotSigningNow(const std::string& why, const std::string& note) {
  LogMessage("cannot serve signed documents: " + why);
  HttpReply reply = TextReply(503, "the service cannot sign which releases are current now; try again later",
                              note + " signed documents: " + why);
  reply.headers.emplace_back("Retry-After", "300");
  return reply;
}

}  // namespace

HttpReply HandleSignedRelease(ServerContext& context, const HttpRequest& request) {
  std::string id;
  bool unavailable = false;
  const std::optional<SessionView> session = SessionOf(context, request, id, unavailable);
  if (!session) {
    if (unavailable) return Unavailable("signed documents:");
    return TextReply(404, "no update session: check for updates first", "signed documents: no session");
  }
  const std::string note = SerialForLog(session->serial);
  Storage& storage = *context.storage;
  std::string error;
  const std::optional<RootChain> roots = LoadRoots(storage, error);
  if (!roots) {
    LogMessage(error);
    return Unavailable(note);
  }
  if (!roots->newest) {
    return TextReply(404, "this service's releases are not signed", note + " signed documents: no root added");
  }
  if (!session->release) {
    return TextReply(404, "this update is no release", note + " signed documents: not a release's session");
  }
  const std::int64_t number = *session->release;
  const std::string releaseName = "release " + std::to_string(number);
  // Read only: a release made before releases were signed has no document
  // until the maker exports it (release document), and so no signature.
  const auto stored = storage.ReleaseDocument(number);
  if (!stored) return Unavailable(note);
  const StoredReleaseDocument document = stored->value_or(StoredReleaseDocument{});
  const SignatureCount count = stored->has_value() ? CountReleaseSignatures(*roots->newest, document)
                                                   : SignatureCount{0, roots->newest->release.threshold};
  if (count.present < count.threshold) {
    // Never an unsigned release to a tool that checks: the maker signs first.
    return TextReply(409,
                     releaseName + " is not signed yet (" + std::to_string(count.present) + " of " +
                         std::to_string(count.threshold) + " release signatures)",
                     note + " signed documents: " + releaseName + " lacks signatures");
  }

  // The newest freshness document, or one made now when it does not name
  // this release as it is (a group just moved to it) or has run out.
  const auto newest = storage.NewestFreshness();
  if (!newest) return Unavailable(note);
  std::optional<StoredFreshness> freshness = *newest;
  if (!freshness || freshness->expires <= UnixSeconds() || !FreshnessNames(*freshness, number, document.body)) {
    const std::shared_ptr<const ServiceSecrets> secrets = context.secrets.Get();
    const KeptFreshness kept = KeepFreshness(storage, secrets.get(), UnixSeconds(), context.settings.freshnessDays);
    switch (kept.state) {
      case FreshnessState::kCurrent:
        freshness = kept.newest;
        if (kept.made) LogMessage("freshness document " + std::to_string(kept.newest->version) + " made");
        break;
      case FreshnessState::kUnavailable:
        LogMessage(kept.problem);
        return Unavailable(note);
      case FreshnessState::kNoRoot:
      case FreshnessState::kNoKey:
      case FreshnessState::kKeyNotNamed:
        return NotSigningNow(kept.problem, note);
    }
  }

  std::string bundle;
  for (const trust::SignedDocument& root : roots->documents) bundle += trust::SerializeDocument(root);
  bundle += freshness->document;
  bundle += trust::SerializeDocument(SignedDocumentOf(document));
  HttpReply reply = TextReply(200, std::move(bundle),
                              note + " signed documents of " + releaseName + ", freshness " +
                                  std::to_string(freshness->version));
  reply.contentType = "application/octet-stream";
  return reply;
}

}  // namespace jov_server
