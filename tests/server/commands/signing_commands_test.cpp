// The service's half of signed releases on a real database: which root
// documents root add takes and why it refuses the others, and how a
// release's signatures come in (only for its own document, only by its
// root's release keys) and are counted against the threshold.
#include "server/commands/signing_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../maker_keys.h"
#include "command_folder.h"
#include "support/temp_card.h"
#include "trust/signed_document.h"

namespace {

using command_testing::CommandFolder;
using command_testing::Joined;
using command_testing::Ran;
using server_testing::MakeRoot;
using server_testing::MakerKey;
using server_testing::RootRoles;
using testing_support::ReadFileBytes;

// Root version 1 takes two of its two root keys; version 2 hands the root
// role to two new keys, so it needs two of the old and two of the new.
TEST(SigningCommandsTest, RootAddTakesOnlyTheNextVersionSignedByBothThresholds) {
  CommandFolder folder;
  // RootRoles is filled in order: root keys, how many of them must sign, release keys, how many of
  // those must sign, and the freshness key. The two roles share the release and freshness keys and
  // differ only in their root keys, so the version 2 cases turn on the root signatures alone. The
  // stranger is named in neither.
  const MakerKey a, b, c, d, releaseKey, stranger, freshness;
  const RootRoles first{{&a, &b}, 2, {&releaseKey}, 1, freshness.publicKey};
  const RootRoles second{{&c, &d}, 2, {&releaseKey}, 1, freshness.publicKey};
  // Joins the serialized documents into one file under the test folder and returns its full path
  // for the command line. Each case overwrites the same root.doc, so the file holds nothing from
  // the case before.
  const auto write = [&](const std::string& name, const std::vector<trust::SignedDocument>& documents) {
    std::string text;
    for (const trust::SignedDocument& document : documents) text += trust::SerializeDocument(document);
    folder.Write(name, text);
    return (folder.Root() / name).string();
  };
  // The order of the cases matters, because they run against one database. The refused forms of
  // version 1 come while no root is stored. Version 1 is then taken, and only after that can
  // "again", "past version 2" and the signatures of the earlier root keys be tested. A case moved
  // across an accepted one would be refused for another reason, or taken.
  const struct {
    const char* what;
    std::vector<trust::SignedDocument> file;
    const char* says;  // "" when it is taken
  } cases[] = {
      {"version 1 with one of its two root signatures", {MakeRoot(1, first, {&a})}, "1 good signatures of its own"},
      {"version 1 signed by a stranger besides", {MakeRoot(1, first, {&a, &stranger})}, "1 good signatures of its own"},
      {"version 1 signed by its release key besides", {MakeRoot(1, first, {&a, &releaseKey})},
       "1 good signatures of its own"},
      {"version 1 expired", {MakeRoot(1, first, {&a, &b}, 1000)}, "has expired"},
      {"two documents in one file", {MakeRoot(1, first, {&a, &b}), MakeRoot(2, second, {&a, &b, &c, &d})},
       "holds 2 documents"},
      {"version 1", {MakeRoot(1, first, {&a, &b})}, ""},
      {"version 1 again", {MakeRoot(1, first, {&a, &b})}, "the next root is version 2"},
      {"version 3 past version 2", {MakeRoot(3, second, {&a, &b, &c, &d})}, "the next root is version 2"},
      {"version 2 signed by its own keys only", {MakeRoot(2, second, {&c, &d})},
       "0 good signatures of the root keys of version 1"},
      {"version 2 signed by one of the keys before", {MakeRoot(2, second, {&a, &c, &d})},
       "1 good signatures of the root keys of version 1"},
      {"version 2 signed by the keys before only", {MakeRoot(2, second, {&a, &b})},
       "0 good signatures of its own root keys"},
      {"version 2", {MakeRoot(2, second, {&a, &b, &c, &d})}, ""},
  };
  // The number of roots taken so far. It is compared with the stored documents after each case, so
  // a refusal that still stored its root fails at that case and not at a later one.
  std::size_t roots = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Counted before the command runs, so the comparisons below see only what this one run wrote
    // to the audit log.
    const std::size_t entries = folder.Db().AuditLog()->size();
    const Ran ran = folder.Run({"root", "add", write("root.doc", c.file)});
    const bool taken = *c.says == '\0';
    EXPECT_EQ(ran.exit, taken ? 0 : 1) << ran.out << ran.err;
    if (taken) {
      ++roots;
      EXPECT_NE(ran.out.find("added"), std::string::npos) << ran.out;
      EXPECT_EQ(folder.Db().AuditLog()->size(), entries + 1);
      EXPECT_EQ(folder.Db().AuditLog()->back().action, "root add");
    } else {
      // The reason is checked as well as the exit code, since several rules could refuse the same
      // file and the case must fail for the one it names.
      EXPECT_NE(ran.err.find(c.says), std::string::npos) << ran.err;
      EXPECT_EQ(folder.Db().AuditLog()->size(), entries) << "a refused root writes no entry";
    }
    EXPECT_EQ(folder.Db().RootDocuments()->size(), roots);
  }
}

// A release's document goes out for signing and its signatures come back:
// a copy of another body, a key the root does not name for releases and a
// signature that does not hold are refused whole; each good one counts
// once, and the count says how far the threshold is.
TEST(SigningCommandsTest, SignaturesComeInForTheReleasesOwnDocumentByItsReleaseKeys) {
  CommandFolder folder;
  folder.Write("spring/a.txt", "alpha");
  // Written with a forward slash; the release document lists this file with a backslash, which is
  // checked below.
  folder.Write("spring/sub/b.bin", "beta");
  const Ran made = folder.Run({"release", "create", "--from", (folder.Root() / "spring").string(), "--name",
                               "spring", "--store", folder.Store().string(), "--expires-days", "30"});
  ASSERT_EQ(made.exit, 0) << made.err;
  EXPECT_NE(made.out.find("its document"), std::string::npos) << made.out;
  const auto stored = folder.Db().ReleaseDocument(1);
  // The result has two layers, and both are checked before the document inside is read.
  ASSERT_TRUE(stored && *stored);
  const auto release = folder.Db().ReleaseNumbered(1);
  ASSERT_TRUE(release && *release);
  const std::int64_t created = (*release)->created;
  // The expiry counts from the release's own creation time, not from the clock at the check: 30
  // days of 86400 seconds are 2592000 seconds after it.
  EXPECT_EQ((*stored)->expires, created + 30 * 86400);
  trust::ReleaseDocument document;
  std::string error;
  ASSERT_TRUE(trust::ParseRelease((*stored)->body, &document, &error)) << error;
  ASSERT_EQ(document.files.size(), 2u);
  EXPECT_EQ(document.files[1].path, "sub\\b.bin");
  EXPECT_EQ(document.files[1].size, 4u);
  // The document carries the SHA-256 as 32 raw bytes, while the database keeps the content's name
  // as hex, so one is converted before they are compared. In ReleaseFiles(1)->at(1) the first 1 is
  // the release's number and the second is the index of the file in sub.
  EXPECT_EQ(trust::ToHex(document.files[1].sha256.data(), 32), folder.Db().ReleaseFiles(1)->at(1).content);

  const MakerKey rootKey, first, second, stranger, freshness;
  const std::string signedCopy = (folder.Root() / "signed.doc").string();
  // This key file was never written, so signing fails before any question of roots. The next run
  // gives a real key and gets as far as finding that no root has been added.
  const Ran early = folder.Run({"release", "sign", "1", "--key", (folder.Root() / "none.key").string()});
  EXPECT_EQ(early.exit, 1);
  first.WriteSecretFile(folder.Root() / "first.key");
  EXPECT_NE(folder.Run({"release", "sign", "1", "--key", (folder.Root() / "first.key").string()}).err.find("no root"),
            std::string::npos);
  // One root key suffices for this root itself, but releases need both of two release keys. That
  // lets the cases below stop at 1 of 2, leaving the last signature to the sign command.
  folder.Write("root.doc", trust::SerializeDocument(MakeRoot(1, {{&rootKey}, 1, {&first, &second}, 2,
                                                                  freshness.publicKey},
                                                                 {&rootKey})));
  ASSERT_EQ(folder.Run({"root", "add", (folder.Root() / "root.doc").string()}).exit, 0);

  const Ran exported = folder.Run({"release", "document", "spring", "--out", signedCopy});
  ASSERT_EQ(exported.exit, 0) << exported.err;
  // The count is looked for in the error stream although the command succeeds; without --out, as
  // at the end of this test, the document itself is read from the output.
  EXPECT_NE(exported.err.find("0 of 2 release signatures"), std::string::npos) << exported.err;
  std::vector<trust::SignedDocument> documents;
  ASSERT_TRUE(trust::ParseDocuments(ReadFileBytes(signedCopy), &documents, &error)) << error;
  ASSERT_EQ(documents.size(), 1u);
  // A copy, because the vector is parsed into again later. It is the unsigned document that the
  // signed copies below start from.
  const trust::SignedDocument blank = documents[0];
  EXPECT_EQ(blank.body, (*stored)->body);

  const auto signedBy = [&](std::string body, const std::vector<const MakerKey*>& keys) {
    // The body is moved into the copy first, so the keys must sign copy.body; the parameter no
    // longer holds the text.
    trust::SignedDocument copy{std::move(body), {}};
    for (const MakerKey* key : keys) copy.signatures.push_back(key->Sign(copy.body));
    return copy;
  };
  std::string otherBody = blank.body;
  // Both names make 11 characters, so only the name changes and the body keeps its length. The
  // release key signs this changed body correctly, which leaves the body itself as the reason for
  // the refusal.
  otherBody.replace(otherBody.find("name spring"), 11, "name autumn");
  trust::SignedDocument broken = signedBy(blank.body, {&first});
  // One flipped bit in the signature's bytes. The body and the signing key stay right, so the
  // refusal is about the signature and not about who made it.
  broken.signatures[0].bytes[7] ^= 1;
  const struct {
    const char* what;
    trust::SignedDocument copy;
    int exit;
    const char* says;
  } cases[] = {
      {"another body", signedBy(otherBody, {&first}), 1, "not this release's document"},
      {"a stranger's key beside a good one", signedBy(blank.body, {&first, &stranger}), 1, "no release key"},
      {"the root key, which signs no release", signedBy(blank.body, {&rootKey}), 1, "no release key"},
      {"a signature that does not hold", broken, 1, "does not hold"},
      {"no signature", blank, 1, "carries no signature"},
      {"one release key", signedBy(blank.body, {&first}), 0, "1 of 2 release signatures"},
      {"the same key again", signedBy(blank.body, {&first}), 0, "0 new signatures; release 1: 1 of 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t entries = folder.Db().AuditLog()->size();
    testing_support::WriteFileBytes(signedCopy, trust::SerializeDocument(c.copy));
    // The release is named by number with a # here; elsewhere in this test it is given as a bare
    // number or by its name.
    const Ran ran = folder.Run({"release", "signatures", "#1", signedCopy});
    EXPECT_EQ(ran.exit, c.exit) << ran.err;
    EXPECT_NE((c.exit == 0 ? ran.out : ran.err).find(c.says), std::string::npos) << ran.out << ran.err;
    if (c.exit != 0) {
      EXPECT_EQ(folder.Db().AuditLog()->size(), entries) << "nothing refused is audited";
    }
  }
  // Of the seven copies, five were refused and two carried the same key's signature, so one
  // signature is stored.
  EXPECT_EQ((*folder.Db().ReleaseDocument(1))->signatures.size(), 1u);

  // The second key signs on this machine: the threshold is met.
  second.WriteSecretFile(folder.Root() / "second.key");
  const Ran signedHere = folder.Run({"release", "sign", "spring", "--key", (folder.Root() / "second.key").string()});
  ASSERT_EQ(signedHere.exit, 0) << signedHere.err;
  // The signature made here is added to the one that came in by file: 1 + 1 reaches the threshold
  // of 2.
  EXPECT_NE(signedHere.out.find("2 of 2 release signatures of root version 1: signed"), std::string::npos)
      << signedHere.out;
  EXPECT_EQ(folder.Db().AuditLog()->back().action, "release sign");
  EXPECT_EQ(folder.Db().AuditLog()->back().after, "signatures 2 of 2");
  const Ran exportedAgain = folder.Run({"release", "document", "1"});
  // The vector still holds the first export, so this check relies on the parse replacing its
  // contents; otherwise documents[0] would be the unsigned one.
  ASSERT_TRUE(trust::ParseDocuments(exportedAgain.out, &documents, &error)) << error;
  EXPECT_EQ(documents[0].signatures.size(), 2u);
}

// A release made before releases were signed gets its document when it is
// first asked for, once, audited.
TEST(SigningCommandsTest, AReleaseOfBeforeGetsItsDocumentOnce) {
  CommandFolder folder;
  // Written straight to the database, past the release create command, so this release has no
  // document yet. It takes number 1 in the empty database.
  ASSERT_EQ(folder.Db().CreateRelease({0, "old", "", 1000, 1, 3},
                                      {{"a.txt", 3, std::string(16, 'a'), false, std::string(64, 'b')}}),
            1);
  const std::size_t entries = folder.Db().AuditLog()->size();
  const Ran first = folder.Run({"release", "document", "old"});
  ASSERT_EQ(first.exit, 0) << first.err;
  // The first digest is stored as 16 raw bytes and written as hex: 'a' is 0x61, so 61 appears 16
  // times. The content hash is already 64 hex characters and goes in unchanged.
  EXPECT_NE(first.out.find("file 3 61616161616161616161616161616161 " + std::string(64, 'b') + " a.txt"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(folder.Db().AuditLog()->size(), entries + 1);
  EXPECT_EQ(folder.Db().AuditLog()->back().action, "release document");
  const Ran again = folder.Run({"release", "document", "old"});
  EXPECT_EQ(again.out, first.out) << "made once, never again";
  EXPECT_EQ(folder.Db().AuditLog()->size(), entries + 1);
}

}  // namespace
