// Authenticode check of a downloaded client with files signed at build
// time by osslsigncode. Wine trusts a self-signed certificate, so the
// chain itself is only shown on real Windows; what wine shows is that an
// unsigned file, a changed file and another signer are all refused.
#include <gtest/gtest.h>

#include <string>

#include "platform/signature_check.h"

namespace {

constexpr char kSigner[] = "JOV-R Test Maker";

std::string Sample(const char* name) { return std::string(JOV_SIGNATURE_SAMPLES) + "/" + name; }

TEST(SignatureCheckWin32Test, OnlyAnIntactFileOfTheNamedSignerPasses) {
  struct Case {
    const char* file;
    std::string signer;
    bool valid;
  };
  const Case cases[] = {
      {"signed.exe", kSigner, true},
      {"unsigned.exe", kSigner, false},
      {"tampered.exe", kSigner, false},
      {"other-signer.exe", kSigner, false},
      {"signed.exe", "JOV-R Test Make", false},  // a prefix of the name is not the name
      {"signed.exe", "", false},                 // a build that names nobody runs nothing
      {"missing.exe", kSigner, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::VerifyFileSignature(Sample(c.file), c.signer), c.valid)
        << c.file << " signer " << c.signer;
  }
}

}  // namespace
