// Everything the server is told on its command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jov_server {

struct ServerSettings {
  std::filesystem::path catalog;
  // The content store of the releases: set, devices get the release of
  // their group instead of the catalog folder.
  std::optional<std::filesystem::path> store;
  // The database: an SQLite file, or a "postgresql://" URL that several
  // instances share.
  std::string database;
  std::filesystem::path logs;
  // The service's secrets file (the console's and the audit log's keys);
  // empty: found as FindSecretsFile says.
  std::filesystem::path secrets;
  std::string listen = "127.0.0.1";
  int port = 8080;  // 0: any free port
  std::optional<std::filesystem::path> rules;
  std::optional<std::filesystem::path> client;  // the newer client, with its version
  long clientVersion = 0;
  std::optional<std::filesystem::path> manual;
  // "http://host[:port][/prefix]" in front of the addresses handed out;
  // needed unless the server listens on a loopback address only (then the
  // listening address and port).
  std::string publicBase;
  // With a prefix, downloads are decided here and sent by the reverse
  // proxy in front: the reply names the file in X-Accel-Redirect under
  // "<prefix>/get/" (an update's file, which the proxy sends after "BF")
  // or "<prefix>/file/" (the client and the manual).
  std::string accelRedirect;
  // Peers that are reverse proxies: their X-Real-IP header names the
  // client (for the login throttle and the request log).
  std::vector<std::string> trustedProxies;
  // Client addresses (as the trusted proxy names them) that may read
  // GET /metrics without a token; each in its own text form.
  std::vector<std::string> metricsFrom;
  std::uint64_t maxUpload = 32u << 20;
  std::chrono::seconds sessionIdle{900};
  // The life of a freshness document the instances sign (serve
  // --freshness-days); a new one is made when half of it is gone.
  std::int64_t freshnessDays = 7;
  std::chrono::seconds sessionLifetime{12 * 3600};

  // Connections: in all, and from one client address (a service bench
  // updates many cards from one address).
  unsigned maxConnections = 8192;
  unsigned maxConnectionsPerAddress = 256;
  // Deadlines: the next request's first line after a connection opens or
  // the previous request ended; the rest of its head after that line; a
  // connection on which nothing moves at all (a reader that stopped).
  std::chrono::seconds keepAliveIdle{15};
  std::chrono::seconds headTime{5};
  std::chrono::seconds stallTime{60};
  // A request body must arrive at this rate on average, after a grace.
  std::uint64_t minBodyBytesPerSecond = 1024;
  std::chrono::seconds bodyGrace{10};

  // Per-device log store quotas.
  std::uint64_t logQuotaBytes = 1ull << 30;
  std::uint64_t logQuotaEntries = 4096;  // files and folders
  std::size_t logMaxDepth = 16;          // folders below the device's own
};

}  // namespace jov_server
