// The service's secrets file: made once and never over another, refused
// when others may read it or when it is not one, and rotated without
// losing what the keys before made.
#include "server/auth/service_secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using jov_server::SecretKind;
using jov_server::ServiceSecrets;

// Each test works in a temporary folder of its own, made before its body and removed with
// everything in it afterwards, so no test meets a secrets file that another one saved.
class ServiceSecretsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's real name over the six X's in place, so the template has to be a
    // writable array and not a pointer to a literal.
    char name[] = "/tmp/jov-secrets-test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

TEST_F(ServiceSecretsTest, MadeOnceOwnerOnlyAndRefusedWhenOthersMayReadIt) {
  const std::filesystem::path file = folder_ / "secrets";
  std::string error;
  // The second argument says whether a file already there may be replaced. With false the first
  // Save succeeds and the one further down fails; the loop over the refused files passes true.
  ASSERT_TRUE(ServiceSecrets::Fresh().Save(file, false, error)) << error;
  struct stat info{};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions to
  // compare.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::optional<ServiceSecrets> made = ServiceSecrets::Load(file, error);
  ASSERT_TRUE(made.has_value()) << error;
  EXPECT_FALSE(ServiceSecrets::Fresh().Save(file, false, error)) << "init never replaces the keys in use";
  EXPECT_NE(error.find("exists"), std::string::npos) << error;
  // A failed Save must also leave the file as it was, so the key is read from disk again and
  // compared.
  EXPECT_EQ(ServiceSecrets::Load(file, error)->CurrentAuditKey().bytes, made->CurrentAuditKey().bytes);

  // Each row spoils one thing. Where the text is empty the keys are good and only the mode can be
  // the reason; where text is given the mode is 0600 and only the content can be.
  const struct {
    const char* what;
    mode_t mode;
    const char* text;  // "" keeps the file's own
    const char* problem;
  } refused[] = {
      {"readable by everyone", 0644, "", "chmod 600"},
      {"writable by its group", 0620, "", "chmod 600"},
      {"a key too short", 0600, "console-key 1 abcd\naudit-key 1 " , "line 1"},
      {"no console key that signs",  0600, "audit-key 1 0000000000000000000000000000000000000000000000000000000000000000\n",
       "no console key"},
      {"a freshness key of the console's length", 0600,
       "console-key 1 0000000000000000000000000000000000000000000000000000000000000000\n"
       "audit-key 1 0000000000000000000000000000000000000000000000000000000000000000\n"
       "freshness-key 0000000000000000000000000000000000000000000000000000000000000000\n",
       "line 3: the freshness key is not 128 hex digits"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path other = folder_ / "other";
    ASSERT_TRUE(made->Save(other, true, error)) << error;
    // Opening the stream empties the file, and the temporary closes at the end of the statement,
    // so the whole text is on disk before Load reads it.
    if (*c.text != '\0') std::ofstream(other) << c.text;
    ASSERT_EQ(chmod(other.c_str(), c.mode), 0);
    EXPECT_FALSE(ServiceSecrets::Load(other, error).has_value());
    EXPECT_NE(error.find(c.problem), std::string::npos) << error;
  }
  // Opening a FIFO for reading normally blocks until a writer comes. None does here, so a Load
  // that waited would hang the test instead of failing it.
  mkfifo((folder_ / "fifo").c_str(), 0600);
  EXPECT_FALSE(ServiceSecrets::Load(folder_ / "fifo", error).has_value()) << "never waits on a pipe";
}

TEST_F(ServiceSecretsTest, RotationKeepsWhatTheKeysBeforeMadeVerifiable) {
  ServiceSecrets secrets = ServiceSecrets::Fresh();
  const std::string firstConsole = secrets.CurrentConsoleKey().bytes;
  const std::string firstAudit = secrets.CurrentAuditKey().bytes;

  secrets.Rotate(SecretKind::kConsole, 1000, 600);
  EXPECT_EQ(secrets.CurrentConsoleKey().id, 2);
  // Rotating at 1000 with a grace of 600 keeps the old key until 1600, that second excluded: at
  // 1599 there are two keys, the new one first, and at 1600 one.
  EXPECT_EQ(secrets.ConsoleKeys(1599), (std::vector<std::string>{secrets.CurrentConsoleKey().bytes, firstConsole}));
  EXPECT_EQ(secrets.ConsoleKeys(1600).size(), 1u) << "the grace has ended";
  secrets.Rotate(SecretKind::kConsole, 2000, 0);
  EXPECT_EQ(secrets.ConsoleKeys(2000).size(), 1u) << "no grace: only the new key";

  secrets.Rotate(SecretKind::kAudit, 2000, 0);
  EXPECT_EQ(secrets.CurrentAuditKey().id, 2);
  // An audit key is still found by its id after a rotation without grace, where a console key
  // would be gone from the list.
  ASSERT_NE(secrets.AuditKey(1), nullptr);
  EXPECT_EQ(secrets.AuditKey(1)->bytes, firstAudit);

  // A new freshness key replaces the old one at once: a root names which
  // one devices take.
  const std::string firstFreshness = *secrets.FreshnessKey();
  const std::string firstFreshnessId = secrets.FreshnessKeyId();
  secrets.Rotate(SecretKind::kFreshness, 2000, 0);
  ASSERT_NE(secrets.FreshnessKey(), nullptr);
  EXPECT_NE(*secrets.FreshnessKey(), firstFreshness);
  EXPECT_NE(secrets.FreshnessKeyId(), firstFreshnessId);
  EXPECT_EQ(secrets.FreshnessPublicKeyHex().size(), 64u);

  // What is written is what is read.
  std::string error;
  // Comparing the whole text after the round trip also covers the keys that are not looked at one
  // by one.
  const std::optional<ServiceSecrets> again = ServiceSecrets::Parse(secrets.Text(), error);
  ASSERT_TRUE(again.has_value()) << error;
  EXPECT_EQ(again->Text(), secrets.Text());
  EXPECT_EQ(again->FreshnessKeyId(), secrets.FreshnessKeyId());
  EXPECT_NE(ServiceSecrets::Fingerprint(*again->AuditKey(1)), ServiceSecrets::Fingerprint(again->CurrentAuditKey()));
}

}  // namespace
