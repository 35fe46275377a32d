/*
 * Builds the layers the routes share and keeps the list sent last. Members are initialised in the
 * order the header declares them, whatever the order here, so storage must stay declared before
 * the members given *storage, and logStore before its watch.
 */
#include "server/routes/route_context.h"

namespace jov_server {

ServerContext::ServerContext(const ServerSettings& serverSettings, ManifestRules rules,
                             std::unique_ptr<Storage> sharedStorage, ServerMetrics& serverMetrics)
    : settings(serverSettings),
      storage(std::move(sharedStorage)),
      storageWatch(*storage),
      catalog(serverSettings.catalog, std::move(rules)),
      accounts(*storage),
      sessions(*storage, serverSettings.catalog, serverSettings.sessionIdle, serverSettings.sessionLifetime),
      logStore(serverSettings.logs, LogQuota{serverSettings.logQuotaBytes, serverSettings.logQuotaEntries,
                                             serverSettings.logMaxDepth}),
      logStoreWatch(logStore),
      throttle(*storage),
      metrics(serverMetrics) {
  // Without a store both pointers stay null, so users must check them.
  if (settings.store) {
    store = std::make_unique<ContentStore>(*settings.store);
    releases = std::make_unique<ReleaseLists>(*storage, *store);
    sessions.UseReleases(*releases);
  }
}

std::shared_ptr<const EntryList> ServerContext::SharedList(EntryList entries) {
  std::lock_guard lock(listMutex_);
  // Only the latest list is kept; a differing one replaces it, and holders of the old copy keep
  // theirs.
  if (!lastList_ || *lastList_ != entries) lastList_ = std::make_shared<const EntryList>(std::move(entries));
  return lastList_;
}

}  // namespace jov_server
