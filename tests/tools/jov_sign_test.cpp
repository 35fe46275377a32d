// jov-sign as the maker runs it: a key pair, a signed build, its check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/signature_check.h"
#include "support/process.h"
#include "support/temp_card.h"
#include "trust/release_trust.h"

using testing_support::ReadFileBytes;
using testing_support::RunProcess;

namespace {

// Runs the built tool and returns its exit status and output. Arguments are bare file names that
// the tests also read directly, so tool and test must share a working directory.
testing_support::ProcessResult Sign(const std::vector<std::string>& arguments) {
  return RunProcess(JOV_SIGN_TOOL, arguments, {});
}

// Drops line ends at the back only, so that a key read from a file or from the tool's output can
// be compared as plain hex.
std::string Trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(JovSignTest, KeygenSignVerify) {
  testing_support::TempCard folder;
  const auto keygen = Sign({"keygen", "maker.key", "maker.pub"});
  ASSERT_EQ(keygen.exitStatus, 0) << keygen.err;
  struct stat info {};
  ASSERT_EQ(stat("maker.key", &info), 0);
  // The mask removes the file type bits; what is left must let the owner alone read and write the
  // secret key.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string publicKey = Trimmed(ReadFileBytes("maker.pub"));
  // 64 hex digits stand for 32 bytes.
  EXPECT_EQ(publicKey.size(), 64u);
  EXPECT_EQ(Trimmed(keygen.out), publicKey);

  // A second keygen never overwrites the maker's key.
  const std::string secretKey = ReadFileBytes("maker.key");
  EXPECT_EQ(Sign({"keygen", "maker.key", "other.pub"}).exitStatus, 1);
  EXPECT_EQ(ReadFileBytes("maker.key"), secretKey);

  // The literal is split after \x7f because the E of ELF is a hex digit and would be read as part
  // of the escape.
  const std::string program = "\x7f" "ELF a client build" + std::string(5000, 'x');
  folder.Write("jov-r", program);
  ASSERT_EQ(Sign({"sign", "maker.key", "jov-r"}).exitStatus, 0);
  const std::string signedProgram = ReadFileBytes("jov-r");
  // Signing appends to the program and leaves its own bytes as they were: 5019 bytes become 5091.
  // The last 8 of the added 72 are the marker, which leaves 64 in front of it.
  ASSERT_EQ(signedProgram.size(), program.size() + 72);
  EXPECT_EQ(signedProgram.substr(0, program.size()), program);
  EXPECT_EQ(signedProgram.substr(signedProgram.size() - 8), "JOVSIG01");

  // verify takes the key itself or its file, and runs the tool's own check.
  EXPECT_EQ(Sign({"verify", publicKey, "jov-r"}).exitStatus, 0);
  EXPECT_EQ(Sign({"verify", "maker.pub", "jov-r"}).exitStatus, 0);
  EXPECT_TRUE(platform::VerifyFileSignature("jov-r", publicKey));

  // A second, valid pair shows that verification depends on whose key it is, not merely on a
  // well-formed trailer. The command and the library function must agree.
  ASSERT_EQ(Sign({"keygen", "other.key", "other.pub"}).exitStatus, 0);
  EXPECT_EQ(Sign({"verify", "other.pub", "jov-r"}).exitStatus, 1);
  EXPECT_FALSE(platform::VerifyFileSignature("jov-r", Trimmed(ReadFileBytes("other.pub"))));

  // Nothing to sign, or no key: refused, nothing written.
  folder.Write("empty", "");
  EXPECT_EQ(Sign({"sign", "maker.key", "empty"}).exitStatus, 1);
  EXPECT_EQ(ReadFileBytes("empty"), "");
  // A public key file is no secret key, and the build that is already signed must come through the
  // failed attempt unchanged.
  EXPECT_EQ(Sign({"sign", "maker.pub", "jov-r"}).exitStatus, 1);
  EXPECT_EQ(ReadFileBytes("jov-r"), signedProgram);
  // Status 2 is for a command the tool does not know, as distinct from 1 for a known command that
  // was refused.
  EXPECT_EQ(Sign({"frobnicate", "a", "b"}).exitStatus, 2);
}

// The maker's offline half of signed releases: a root made from public key
// files (or hex), signed in place by each key once, that the tool's own
// check follows from those root keys.
TEST(JovSignTest, RootMadeAndSignedOfflineIsOneTheToolFollows) {
  testing_support::TempCard folder;
  for (const char* name : {"root-a", "root-b", "release", "freshness"}) {
    ASSERT_EQ(Sign({"keygen", std::string(name) + ".key", std::string(name) + ".pub"}).exitStatus, 0);
  }
  // Given as hex below while the other roles name files, so one command covers both forms. The
  // number before the colon is how many of the listed keys must sign.
  const std::string freshnessHex = Trimmed(ReadFileBytes("freshness.pub"));
  const std::vector<std::string> make = {"root-make", "root.doc",   "--version",   "1", "--expires-days",
                                         "365",       "--root",     "2:root-a.pub,root-b.pub",
                                         "--release", "1:release.pub", "--freshness", "1:" + freshnessHex};
  const auto made = Sign(make);
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  // The document before any signature, kept for the overwrite check and for comparing the body at
  // the end.
  const std::string unsigned_ = ReadFileBytes("root.doc");
  EXPECT_EQ(Sign(make).exitStatus, 1) << "an existing document is never overwritten";
  EXPECT_EQ(ReadFileBytes("root.doc"), unsigned_);

  // Refused: more signers asked for than keys, a key named twice, a key
  // file that holds none, a role left out.
  const std::vector<std::vector<std::string>> refused = {
      {"root-make", "r2.doc", "--version", "1", "--expires-days", "9", "--root", "3:root-a.pub,root-b.pub",
       "--release", "1:release.pub", "--freshness", "1:freshness.pub"},
      {"root-make", "r2.doc", "--version", "1", "--expires-days", "9", "--root", "1:root-a.pub,root-a.pub",
       "--release", "1:release.pub", "--freshness", "1:freshness.pub"},
      {"root-make", "r2.doc", "--version", "1", "--expires-days", "9", "--root", "1:root-a.key", "--release",
       "1:release.pub", "--freshness", "1:freshness.pub"},
      {"root-make", "r2.doc", "--version", "1", "--expires-days", "9", "--root", "1:root-a.pub", "--release",
       "1:release.pub"},
  };
  // Element 7 is the value of --root, which differs in each case and so tells them apart in a
  // failure. No case may leave r2.doc behind; otherwise the next could be refused merely because
  // the file exists.
  for (const auto& args : refused) {
    const auto ran = Sign(args);
    EXPECT_EQ(ran.exitStatus, 1) << args[7];
    EXPECT_FALSE(std::filesystem::exists("r2.doc"));
  }

  // The keys the tool would trust from the start, both required. The lambda uses EXPECT because
  // ASSERT returns without a value, which does not compile in a function that returns one.
  const trust::TrustAnchor anchor = [] {
    trust::TrustAnchor keys;
    for (const char* file : {"root-a.pub", "root-b.pub"}) {
      trust::PublicKey key;
      EXPECT_TRUE(trust::FromHex(Trimmed(ReadFileBytes(file)), key.data(), key.size()));
      keys.keys.push_back(key);
    }
    keys.threshold = 2;
    return keys;
  }();
  // Reads root.doc afresh at each call, so it reflects the signatures added so far. The fields of
  // root are looked at only once the chain was accepted.
  const auto follows = [&] {
    std::vector<trust::SignedDocument> documents;
    std::string error;
    EXPECT_TRUE(trust::ParseDocuments(ReadFileBytes("root.doc"), &documents, &error)) << error;
    trust::RootDocument root;
    return trust::FollowRoots(documents, anchor, &root).refusal == trust::Refusal::kNone && root.version == 1 &&
           root.release.threshold == 1 && root.freshness.keyIds.size() == 1;
  };
  // The same check is made with zero, one and two signatures against a threshold of two, so only
  // the last may pass.
  EXPECT_FALSE(follows()) << "unsigned";
  ASSERT_EQ(Sign({"document-sign", "root-a.key", "root.doc"}).exitStatus, 0);
  EXPECT_FALSE(follows()) << "one of two";
  const std::string once = ReadFileBytes("root.doc");
  const auto twice = Sign({"document-sign", "root-a.key", "root.doc"});
  EXPECT_EQ(twice.exitStatus, 1);
  // The message is checked too, so that a failure for some other reason does not count as the
  // refusal of a repeated signature.
  EXPECT_NE(twice.err.find("already"), std::string::npos) << twice.err;
  EXPECT_EQ(ReadFileBytes("root.doc"), once);
  ASSERT_EQ(Sign({"document-sign", "root-b.key", "root.doc"}).exitStatus, 0);
  EXPECT_TRUE(follows());
  // The last 4 bytes are the closing "end" line. Signatures go in before it, so everything up to
  // there must be the same as in the unsigned document.
  EXPECT_EQ(ReadFileBytes("root.doc").substr(0, unsigned_.size() - 4), unsigned_.substr(0, unsigned_.size() - 4))
      << "the body is signed as it was made";
  // Two complete documents in one file: the tool must refuse rather than choose which one to sign.
  folder.Write("two.doc", ReadFileBytes("root.doc") + ReadFileBytes("root.doc"));
  EXPECT_EQ(Sign({"document-sign", "release.key", "two.doc"}).exitStatus, 1) << "one document at a time";
}

}  // namespace
