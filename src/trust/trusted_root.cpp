/*
 * Builds the trust anchor from the comma-separated hex keys and the threshold set at build time.
 */
#include "trust/trusted_root.h"

#include <string_view>

namespace trust {

TrustAnchor BuiltInAnchor() {
  TrustAnchor anchor;
  std::string_view keys = kTrustedRootKeys;
  while (!keys.empty()) {
    const std::size_t comma = keys.find(',');
    PublicKey key;
    if (FromHex(keys.substr(0, comma), key.data(), key.size())) anchor.keys.push_back(key);
    keys = comma == std::string_view::npos ? std::string_view() : keys.substr(comma + 1);
  }
  // Taken as set, even when damaged keys were left out above.
  anchor.threshold = kTrustedRootThreshold;
  return anchor;
}

}  // namespace trust
