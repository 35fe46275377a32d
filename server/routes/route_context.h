// What every route works with: the settings, the shared storage and the
// layers below the routes, made once by the server's wiring.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/auth/accounts.h"
#include "server/auth/console_keys.h"
#include "server/auth/service_secrets.h"
#include "server/auth/login_throttle.h"
#include "server/auth/sessions.h"
#include "server/catalog/catalog.h"
#include "server/catalog/manifest_rules.h"
#include "server/common/metrics.h"
#include "server/logs/log_store.h"
#include "server/logs/log_store_watch.h"
#include "server/releases/content_store.h"
#include "server/releases/release_lists.h"
#include "server/releases/signing_status.h"
#include "server/routes/stream_slots.h"
#include "server/server_settings.h"
#include "server/storage/storage.h"
#include "server/storage/storage_watch.h"

namespace jov_server {

// The fleet's figures of the last scrape, and the lock that lets one
// scrape at a time make them.
struct MetricsScrape {
  std::mutex mutex;
  std::chrono::steady_clock::time_point made;
  std::string text;
};

// The fleet at a glance as the console read it last, per span of its
// plots (at most a week of hours): with 100,000 devices, counting the
// groups reads every device's tags and the plots a day's check-ins, so
// pages opened in the same few seconds share one reading.
struct OverviewView;
struct OverviewCache {
  std::mutex mutex;
  std::map<std::int64_t, std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<const OverviewView>>> byHours;
};

// The signed releases at a glance as read last: /metrics, the status page
// and the console share one reading of a few seconds.
struct SigningStatusCache {
  std::mutex mutex;
  std::chrono::steady_clock::time_point made;
  std::shared_ptr<const SigningStatus> status;
  SigningStatusReader reader;
};

// The service's secrets (the console's signing keys among them), read
// from the secrets file at the start and again when it changes.
struct SecretsSlot {
  mutable std::mutex mutex;
  std::shared_ptr<const ServiceSecrets> secrets;
  std::shared_ptr<const ServiceSecrets> Get() const {
    std::lock_guard lock(mutex);
    return secrets;
  }
  void Set(std::shared_ptr<const ServiceSecrets> next) {
    std::lock_guard lock(mutex);
    secrets = std::move(next);
  }
};

struct ServerContext {
  // `metrics` is the server's and outlives the context.
  ServerContext(const ServerSettings& settings, ManifestRules rules, std::unique_ptr<Storage> storage,
                ServerMetrics& metrics);

  ServerSettings settings;
  // Shared with every other instance of the service.
  std::unique_ptr<Storage> storage;
  StorageWatch storageWatch;
  Catalog catalog;
  Accounts accounts;
  SessionStore sessions;
  LogStore logStore;
  // What the logs folder can take, for /health and /metrics.
  LogStoreWatch logStoreWatch;
  LoginThrottle throttle;
  ServerMetrics& metrics;
  // The fleet's figures in /metrics, made at most once a second and by
  // one scrape at a time (see routes/metrics.cpp).
  MetricsScrape scrape;
  SecretsSlot secrets;
  OverviewCache overview;
  SigningStatusCache signing;
  // Exports of the whole audit log and devices' logs as archives streaming
  // at once: each export reads the database a page at a time, so only a
  // few; an archive holds an open log and a piece, so more.
  StreamSlots auditExports{4};
  StreamSlots logArchives{16};
  // With --store: the releases' files and the lists of those served.
  std::unique_ptr<ContentStore> store;
  std::unique_ptr<ReleaseLists> releases;
  int port = 0;
  // "http://host:port" of a loopback-only server without --public-base.
  std::string listenBase;

  // The scheme, host and prefix of the addresses handed out: --public-base,
  // else the loopback address listened on. Never the request's Host header.
  std::string AddressBase() const { return settings.publicBase.empty() ? listenBase : settings.publicBase; }

  // The list sent last: sessions that got the same list share one copy.
  std::shared_ptr<const EntryList> SharedList(EntryList entries);

 private:
  std::mutex listMutex_;
  std::shared_ptr<const EntryList> lastList_;
};

}  // namespace jov_server
