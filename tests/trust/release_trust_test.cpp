// The tool's check of a release's signed documents: each way a server,
// a mirror or a proxy could hand it something the maker did not vouch for
// is refused, with what failed; what the maker signed is taken.
#include "trust/release_trust.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/signing_keys.h"

namespace {

using testing_support::MakeRoot;
using testing_support::RoleOf;
using testing_support::Signed;
using testing_support::SigningKey;
using trust::Refusal;

// The last second of that day in UTC. The tests pass it to the check as the current time, so the
// results do not depend on the real clock.
constexpr std::int64_t kNow = 1797551999;  // 2026-12-17
constexpr std::int64_t kDay = 86400;

// A maker's keys: three root keys of which two must sign, two release keys
// (both must sign), one freshness key; and what they signed for release 7.
struct Maker {
  // Declared before the members below, whose initialisers take the addresses of these keys. For
  // the same reason a Maker should not be copied: the signer lists of the copy would still point
  // at the keys of the first one. The stranger is in no role, and e3 comes in only with the root
  // rotation.
  SigningKey r1, r2, r3;
  SigningKey e1, e2, e3;
  SigningKey f1, stranger;

  // Version 1, valid for a year, with the roles in the order root, release, freshness; the last
  // list holds the keys the document carries.
  trust::RootDocument root = MakeRoot(1, kNow + 365 * kDay, RoleOf(2, {&r1, &r2, &r3}), RoleOf(2, {&e1, &e2}),
                                      RoleOf(1, {&f1}), {&r1, &r2, &r3, &e1, &e2, &f1});
  std::vector<const SigningKey*> rootSigners = {&r1, &r2};
  trust::ReleaseDocument release = [] {
    trust::ReleaseDocument r;
    r.number = 7;
    r.name = "Spring";
    r.expires = kNow + 100 * kDay;
    trust::ReleaseFileRecord file;
    file.path = "DiagSoft\\engine.bin";
    file.size = 5;
    r.files.push_back(file);
    return r;
  }();
  std::vector<const SigningKey*> releaseSigners = {&e1, &e2};
  // Exactly the floor that the tests pass in, so the unchanged Maker also shows that an equal
  // version is accepted.
  std::int64_t freshnessVersion = 40;
  std::int64_t freshnessExpires = kNow + 7 * kDay;
  std::vector<const SigningKey*> freshnessSigners = {&f1};
  // Another body than the release's own may be named (mix and match).
  std::string namedRelease;
  // Serialized older roots. Bundle() puts them before the current one, so that versions are
  // followed in ascending order.
  std::vector<std::string> extraRoots;

  // Signs at the moment of the call, so a test can change any field first and still get valid
  // signatures over the changed content. To break a signature, the finished text must be edited
  // instead.
  std::string Bundle() const {
    std::string bundle;
    for (const std::string& root : extraRoots) bundle += root;
    bundle += trust::SerializeDocument(Signed(trust::RootBody(root), rootSigners));
    const std::string releaseBody = trust::ReleaseBody(release);
    trust::FreshnessDocument freshness;
    freshness.version = freshnessVersion;
    freshness.expires = freshnessExpires;
    // Freshness names release 7 by the hash of its body. Setting namedRelease makes it vouch for a
    // different body while all signatures stay valid.
    freshness.releases[7] = trust::Sha256HexOf(namedRelease.empty() ? releaseBody : namedRelease);
    freshness.groups.emplace_back("default", 7);
    bundle += trust::SerializeDocument(Signed(trust::FreshnessBody(freshness), freshnessSigners));
    bundle += trust::SerializeDocument(Signed(releaseBody, releaseSigners));
    return bundle;
  }
  // Built from the three root keys and not from the root document, so a test that replaces the
  // document does not change what is trusted.
  trust::TrustAnchor Anchor() const { return testing_support::AnchorOf({&r1, &r2, &r3}, 2); }
};

TEST(ReleaseTrustTest, TakesWhatTheMakerSigned) {
  const Maker maker;
  // {1, 40} are the lowest root and freshness versions still accepted, as if the tool had seen
  // these before.
  const trust::CheckedRelease checked = trust::CheckSignedRelease(maker.Bundle(), maker.Anchor(), {1, 40}, kNow);
  ASSERT_EQ(checked.refusal, Refusal::kNone) << checked.detail;
  EXPECT_EQ(checked.accepted.root, 1);
  EXPECT_EQ(checked.accepted.freshness, 40);
  EXPECT_EQ(checked.release.number, 7);
  EXPECT_EQ(checked.release.name, "Spring");
  ASSERT_EQ(checked.release.files.size(), 1u);
  EXPECT_EQ(checked.release.files[0].path, "DiagSoft\\engine.bin");
}

// Each case starts from a valid Maker and spoils one thing, so the refusal and the document named
// in detail can be put down to it. Signatures are counted per distinct key and only within the
// role: e1 twice counts once, and two root keys count for nothing on a release. Expiry is
// exclusive: a release that expires at kNow itself is already refused.
TEST(ReleaseTrustTest, RefusesWhatTheMakerDidNotVouchFor) {
  const struct {
    const char* what;
    std::function<void(Maker&)> change;
    Refusal refusal;
    const char* detail;
  } cases[] = {
      {"release signed by one of two keys", [](Maker& m) { m.releaseSigners = {&m.e1}; }, Refusal::kSignatures,
       "release 7"},
      {"one key signing twice", [](Maker& m) { m.releaseSigners = {&m.e1, &m.e1}; }, Refusal::kSignatures, "release 7"},
      {"a key the root does not name", [](Maker& m) { m.releaseSigners = {&m.e1, &m.stranger}; },
       Refusal::kSignatures, "release 7"},
      {"release signed by root keys", [](Maker& m) { m.releaseSigners = {&m.r1, &m.r2}; }, Refusal::kSignatures,
       "release 7"},
      {"freshness signed by a release key", [](Maker& m) { m.freshnessSigners = {&m.e1}; }, Refusal::kSignatures,
       "freshness"},
      {"root signed by one root key", [](Maker& m) { m.rootSigners = {&m.r1}; }, Refusal::kSignatures, "root"},
      {"root of other keys",
       [](Maker& m) {
         // A root that is consistent in itself and signed by its own root key. The release and
         // freshness keys stay in it, so what fails is that the anchor does not know the stranger.
         m.root.keys.clear();
         m.root.keys[m.stranger.Id()] = m.stranger.publicKey;
         m.root.keys[m.e1.Id()] = m.e1.publicKey;
         m.root.keys[m.e2.Id()] = m.e2.publicKey;
         m.root.keys[m.f1.Id()] = m.f1.publicKey;
         m.root.root = RoleOf(1, {&m.stranger});
         m.rootSigners = {&m.stranger};
       },
       Refusal::kSignatures, "root"},
      {"freshness past its expiry (freeze)", [](Maker& m) { m.freshnessExpires = kNow - 1; }, Refusal::kExpired,
       "freshness"},
      {"release past its expiry", [](Maker& m) { m.release.expires = kNow; }, Refusal::kExpired, "release 7"},
      {"root past its expiry", [](Maker& m) { m.root.expires = kNow - kDay; }, Refusal::kExpired, "root"},
      {"freshness older than the floor (rollback)", [](Maker& m) { m.freshnessVersion = 39; }, Refusal::kRolledBack,
       "freshness"},
      {"a release the freshness does not name (mix and match)",
       [](Maker& m) { m.namedRelease = "jov-r signed document 1\nrole release\nrelease 7\n"; }, Refusal::kNotCurrent,
       "release 7"},
      {"a file added to a signed release",
       [](Maker& m) {
         // The body is taken before the file is added. The changed release is then signed by both
         // proper keys, and only the hash in the freshness document gives it away.
         m.namedRelease = trust::ReleaseBody(m.release);
         m.release.files.push_back(m.release.files[0]);
         m.release.files.back().path = "extra.bin";
       },
       Refusal::kNotCurrent, "release 7"},
  };
  for (const auto& c : cases) {
    // A new Maker for each case, so that one change does not carry over to the next.
    Maker maker;
    c.change(maker);
    const trust::CheckedRelease checked = trust::CheckSignedRelease(maker.Bundle(), maker.Anchor(), {1, 40}, kNow);
    EXPECT_EQ(checked.refusal, c.refusal) << c.what << ": " << checked.detail;
    EXPECT_EQ(checked.detail, c.detail) << c.what;
  }
}

TEST(ReleaseTrustTest, ABodyChangedAfterSigningIsRefused) {
  const Maker maker;
  std::string bundle = maker.Bundle();
  const std::size_t name = bundle.find("name Spring");
  ASSERT_NE(name, std::string::npos);
  // Both texts have 11 characters, so the document keeps its shape and still parses; only the
  // signature no longer matches.
  bundle.replace(name, 11, "name Winter");
  EXPECT_EQ(trust::CheckSignedRelease(bundle, maker.Anchor(), {1, 40}, kNow).refusal, Refusal::kSignatures);
  for (const char* missing : {"role freshness", "role release"}) {
    std::string cut = maker.Bundle();
    // Finds the role line, goes back to the header of that document and erases through its "end"
    // line, the 4 being the length of that line with its line break. The remaining documents stay
    // whole and properly signed.
    const std::size_t start = cut.rfind("jov-r signed document 1\n", cut.find(missing));
    cut.erase(start, cut.find("end\n", start) + 4 - start);
    EXPECT_EQ(trust::CheckSignedRelease(cut, maker.Anchor(), {1, 40}, kNow).refusal, Refusal::kMissing) << missing;
  }
}

// A new root needs two signers from the old root role (r1, r2, r3) and two from the new one (r2,
// r3, r4). Signed by r1, r2 and r4 it has r1 and r2 for the old, r2 and r4 for the new. With r3
// and r4 the old role has just r3; with r1 and r2 the new role has just r2.
TEST(ReleaseTrustTest, FollowsARootRotationSignedByEnoughOldAndNewKeys) {
  // Version 2 drops r1 and the release key e2 (revoked), adds r4 and e3.
  const struct {
    const char* what;
    std::function<std::vector<const SigningKey*>(Maker&, const SigningKey&)> signers;
    std::uint32_t floorRoot;
    Refusal refusal;
  } cases[] = {
      {"two old and two new root keys", [](Maker& m, const SigningKey& r4) -> std::vector<const SigningKey*> {
         return {&m.r1, &m.r2, &r4};
       },
       0, Refusal::kNone},
      {"one old key only", [](Maker& m, const SigningKey& r4) -> std::vector<const SigningKey*> {
         return {&m.r3, &r4};
       },
       0, Refusal::kSignatures},
      {"old keys only", [](Maker& m, const SigningKey&) -> std::vector<const SigningKey*> {
         return {&m.r1, &m.r2};
       },
       0, Refusal::kSignatures},
  };
  for (const auto& c : cases) {
    Maker maker;
    const SigningKey r4;
    // Must come before maker.root is replaced below: this is version 1 as the anchor can check it,
    // and version 2 is then judged by the keys it names.
    maker.extraRoots.push_back(trust::SerializeDocument(Signed(trust::RootBody(maker.root), {&maker.r1, &maker.r2})));
    maker.root = MakeRoot(2, kNow + 365 * kDay, RoleOf(2, {&maker.r2, &maker.r3, &r4}),
                          RoleOf(2, {&maker.e1, &maker.e3}), RoleOf(1, {&maker.f1}),
                          {&maker.r2, &maker.r3, &r4, &maker.e1, &maker.e3, &maker.f1});
    maker.rootSigners = c.signers(maker, r4);
    // Matches the release role of version 2, so that in the refused cases nothing but the root
    // signatures is at fault.
    maker.releaseSigners = {&maker.e1, &maker.e3};
    const trust::CheckedRelease checked = trust::CheckSignedRelease(maker.Bundle(), maker.Anchor(), {1, 40}, kNow);
    EXPECT_EQ(checked.refusal, c.refusal) << c.what << ": " << checked.detail;
    if (c.refusal == Refusal::kNone) {
      // The version reached at the end of the chain is reported, not the one it started from.
      EXPECT_EQ(checked.accepted.root, 2);
    } else {
      EXPECT_EQ(checked.detail, "root version 2") << c.what;
    }
  }

  // Under version 2 the revoked key no longer counts.
  Maker maker;
  const SigningKey r4;
  maker.extraRoots.push_back(trust::SerializeDocument(Signed(trust::RootBody(maker.root), {&maker.r1, &maker.r2})));
  maker.root = MakeRoot(2, kNow + 365 * kDay, RoleOf(2, {&maker.r2, &maker.r3, &r4}), RoleOf(2, {&maker.e1, &maker.e3}),
                        RoleOf(1, {&maker.f1}), {&maker.r2, &maker.r3, &r4, &maker.e1, &maker.e3, &maker.f1});
  // Enough for both the old and the new role, so version 2 is accepted. The release is still
  // signed by the default e1 and e2, of which version 2 knows only e1: one of two, hence the
  // refusal of release 7.
  maker.rootSigners = {&maker.r2, &maker.r3, &r4};
  const trust::CheckedRelease revoked = trust::CheckSignedRelease(maker.Bundle(), maker.Anchor(), {1, 40}, kNow);
  EXPECT_EQ(revoked.refusal, Refusal::kSignatures);
  EXPECT_EQ(revoked.detail, "release 7");

  // A server that leaves version 2 out after the tool saw it: the floor.
  Maker stale;
  // The bundle holds only version 1, correctly signed and not expired. The floor of 2 is the one
  // thing that refuses it.
  const trust::CheckedRelease rolledBack = trust::CheckSignedRelease(stale.Bundle(), stale.Anchor(), {2, 40}, kNow);
  EXPECT_EQ(rolledBack.refusal, Refusal::kRolledBack);
  EXPECT_EQ(rolledBack.detail, "root");
}

// These bodies go straight to the parser, with no signatures involved: a root that contradicts
// itself must fail before anyone asks who signed it. The release role has two keys, so a threshold
// of 3 could never be met, and 0 would accept a document nobody signed.
TEST(ReleaseTrustTest, MalformedRolesAreRefusedWithWhatIsWrong) {
  const Maker maker;
  const std::string root = trust::RootBody(maker.root);
  const struct {
    const char* what;
    std::string from, to;
  } cases[] = {
      {"threshold above the keys", "delegate release 2 ", "delegate release 3 "},
      {"threshold zero", "delegate freshness 1 ", "delegate freshness 0 "},
      {"a key under another id", "key " + maker.r1.Id(), "key 0000000000000000"},
      {"a role missing", "delegate freshness", "unknown freshness"},
      {"a second version", "version 1\n", "version 1\nversion 2\n"},
      {"a version with a leading zero", "version 1\n", "version 01\n"},
  };
  for (const auto& c : cases) {
    std::string body = root;
    const std::size_t at = body.find(c.from);
    // Should the body's format change so that the text is no longer found, the case stops here
    // with its name instead of testing nothing.
    ASSERT_NE(at, std::string::npos) << c.what;
    body.replace(at, c.from.size(), c.to);
    trust::RootDocument parsed;
    std::string error;
    EXPECT_FALSE(trust::ParseRoot(body, &parsed, &error)) << c.what;
    // A refusal must also say why, since the caller has only this text to show.
    EXPECT_FALSE(error.empty()) << c.what;
  }
  trust::ReleaseDocument release;
  std::string error;
  EXPECT_FALSE(trust::ParseRelease("jov-r signed document 1\nrole release\nrelease 7\nexpires 2030-01-01T00:00:00Z\n"
                                   "file 5 00 00 a\n",
                                   &release, &error));
  // Checks that the file line was what failed, and not one of the lines before it.
  EXPECT_NE(error.find("malformed file"), std::string::npos) << error;
}

}  // namespace
