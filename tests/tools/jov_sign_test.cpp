// jov-sign as the maker runs it: a key pair, a signed build, its check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/signature_check.h"
#include "support/process.h"
#include "support/temp_card.h"

using testing_support::ReadFileBytes;
using testing_support::RunProcess;

namespace {

testing_support::ProcessResult Sign(const std::vector<std::string>& arguments) {
  return RunProcess(JOV_SIGN_TOOL, arguments, {});
}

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
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string publicKey = Trimmed(ReadFileBytes("maker.pub"));
  EXPECT_EQ(publicKey.size(), 64u);
  EXPECT_EQ(Trimmed(keygen.out), publicKey);

  // A second keygen never overwrites the maker's key.
  const std::string secretKey = ReadFileBytes("maker.key");
  EXPECT_EQ(Sign({"keygen", "maker.key", "other.pub"}).exitStatus, 1);
  EXPECT_EQ(ReadFileBytes("maker.key"), secretKey);

  const std::string program = "\x7f" "ELF a client build" + std::string(5000, 'x');
  folder.Write("jov-r", program);
  ASSERT_EQ(Sign({"sign", "maker.key", "jov-r"}).exitStatus, 0);
  const std::string signedProgram = ReadFileBytes("jov-r");
  ASSERT_EQ(signedProgram.size(), program.size() + 72);
  EXPECT_EQ(signedProgram.substr(0, program.size()), program);
  EXPECT_EQ(signedProgram.substr(signedProgram.size() - 8), "JOVSIG01");

  // verify takes the key itself or its file, and runs the tool's own check.
  EXPECT_EQ(Sign({"verify", publicKey, "jov-r"}).exitStatus, 0);
  EXPECT_EQ(Sign({"verify", "maker.pub", "jov-r"}).exitStatus, 0);
  EXPECT_TRUE(platform::VerifyFileSignature("jov-r", publicKey));

  ASSERT_EQ(Sign({"keygen", "other.key", "other.pub"}).exitStatus, 0);
  EXPECT_EQ(Sign({"verify", "other.pub", "jov-r"}).exitStatus, 1);
  EXPECT_FALSE(platform::VerifyFileSignature("jov-r", Trimmed(ReadFileBytes("other.pub"))));

  // Nothing to sign, or no key: refused, nothing written.
  folder.Write("empty", "");
  EXPECT_EQ(Sign({"sign", "maker.key", "empty"}).exitStatus, 1);
  EXPECT_EQ(ReadFileBytes("empty"), "");
  EXPECT_EQ(Sign({"sign", "maker.pub", "jov-r"}).exitStatus, 1);
  EXPECT_EQ(ReadFileBytes("jov-r"), signedProgram);
  EXPECT_EQ(Sign({"frobnicate", "a", "b"}).exitStatus, 2);
}

}  // namespace
