// The bodies of the three kinds of signed document, after the roles of a
// fleet update system:
//
// root       names the keys of every role and how many of each must sign
//            (kept offline; a new root is signed by enough keys of the old
//            one and of itself, so a tool that trusts an old root can
//            follow the chain);
// release    what one release holds: every file's path, size, MD5 and
//            SHA-256 (signed offline, once per release);
// freshness  which releases are current now, with a version that only
//            grows and a short expiry (signed online by the service).
//
// Each Parse takes a body (signed_document.h) and refuses anything but
// exactly its form; each ...Body makes one.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trust/signed_document.h"

namespace trust {

inline constexpr std::string_view kRoleRoot = "root";
inline constexpr std::string_view kRoleRelease = "release";
inline constexpr std::string_view kRoleFreshness = "freshness";

// The role a body names in its first field; empty when it names none.
std::string RoleOf(std::string_view body);

struct RoleKeys {
  std::uint32_t threshold = 0;
  std::vector<std::string> keyIds;
};

struct RootDocument {
  std::int64_t version = 0;
  std::int64_t expires = 0;
  std::map<std::string, PublicKey> keys;  // by key id
  RoleKeys root, release, freshness;
};

struct ReleaseFileRecord {
  std::string path;  // as the update list carries it ("\" between folders)
  std::uint64_t size = 0;
  std::array<std::uint8_t, 16> md5{};
  std::array<std::uint8_t, 32> sha256{};
};

struct ReleaseDocument {
  std::int64_t number = 0;
  std::string name;
  std::int64_t expires = 0;
  std::vector<ReleaseFileRecord> files;
};

struct FreshnessDocument {
  std::int64_t version = 0;
  std::int64_t expires = 0;
  std::map<std::int64_t, std::string> releases;           // number -> SHA-256 hex of its document's body
  std::vector<std::pair<std::string, std::int64_t>> groups;  // group -> its current release, for people
};

bool ParseRoot(std::string_view body, RootDocument* root, std::string* error);
bool ParseRelease(std::string_view body, ReleaseDocument* release, std::string* error);
bool ParseFreshness(std::string_view body, FreshnessDocument* freshness, std::string* error);

// Key ids are made from the keys; a role's ids must be among them.
std::string RootBody(const RootDocument& root);
// Control characters in the name and the paths become "?".
std::string ReleaseBody(const ReleaseDocument& release);
std::string FreshnessBody(const FreshnessDocument& freshness);

}  // namespace trust
