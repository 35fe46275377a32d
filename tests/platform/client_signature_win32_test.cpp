// Authenticode check of a downloaded client with files signed at build
// time by osslsigncode. Wine trusts a self-signed certificate, so the
// chain itself is only shown on real Windows; what wine shows is that an
// unsigned file, a changed file and another signer are all refused.
#include <gtest/gtest.h>

#include <string>

#include "platform/client_signature.h"
#include "text/utf.h"

namespace {

constexpr char16_t kSigner[] = u"JOV-R Test Maker";

std::u16string Sample(const char* name) { return Utf8ToUtf16(std::string(JOV_SIGNATURE_SAMPLES) + "/" + name); }

TEST(ClientSignatureWin32Test, OnlyAnIntactFileOfTheNamedSignerPasses) {
  struct Case {
    const char* file;
    std::u16string signer;
    bool valid;
  };
  const Case cases[] = {
      {"signed.exe", kSigner, true},
      {"unsigned.exe", kSigner, false},
      {"tampered.exe", kSigner, false},
      {"other-signer.exe", kSigner, false},
      {"signed.exe", u"JOV-R Test Make", false},  // a prefix of the name is not the name
      {"signed.exe", u"", false},                 // a build that names nobody runs nothing
      {"missing.exe", kSigner, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::VerifyClientSignatureBy(Sample(c.file), c.signer), c.valid)
        << c.file << " signer " << Utf16ToUtf8(c.signer);
  }
}

TEST(ClientSignatureWin32Test, ABuildWithoutSignerRefusesEvenASignedClient) {
  // The test build names no signer.
  EXPECT_FALSE(platform::VerifyClientSignature(Sample("signed.exe")));
}

}  // namespace
