// The signed documents' form: what is taken, what is refused and where,
// and the times their expiries are written in.
#include "trust/signed_document.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace {

// Parsing checks only a signature's form, so 128 hex digits, the length of a 64-byte Ed25519
// signature, serve here without a real key.
const std::string kSignatureHex(128, 'a');

TEST(SignedDocumentTest, SplitsDocumentsIntoBodiesAndSignatures) {
  const std::string text = "jov-r signed document 1\nrole x\nvalue a b\nsignature 0011 " + kSignatureHex +
                           "\nsignature 2233 " + kSignatureHex + "\nend\njov-r signed document 1\nrole y\nend\n";
  std::vector<trust::SignedDocument> documents;
  std::string error;
  ASSERT_TRUE(trust::ParseDocuments(text, &documents, &error)) << error;
  ASSERT_EQ(documents.size(), 2u);
  // The body keeps its format line and last line feed but neither the signature lines nor "end".
  EXPECT_EQ(documents[0].body, "jov-r signed document 1\nrole x\nvalue a b\n");
  ASSERT_EQ(documents[0].signatures.size(), 2u);
  EXPECT_EQ(documents[0].signatures[1].keyId, "2233");
  EXPECT_EQ(documents[1].body, "jov-r signed document 1\nrole y\n");
  EXPECT_TRUE(documents[1].signatures.empty());
  // Serializing must give back the input byte for byte, with signatures in their old order and a
  // document without signatures still closed by "end".
  EXPECT_EQ(trust::SerializeDocument(documents[0]) + trust::SerializeDocument(documents[1]), text);

  std::vector<trust::DocumentField> fields;
  ASSERT_TRUE(trust::BodyFields(documents[0].body, &fields, &error)) << error;
  // The format line is not a field, which leaves two. A field is split at its first space only, so
  // "value a b" gives the name "value" and the value "a b".
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].name, "value");
  EXPECT_EQ(fields[1].value, "a b");
}

TEST(SignedDocumentTest, RefusesMalformedDocuments) {
  std::string manySignatures = "jov-r signed document 1\nrole x\n";
  // Each of the 65 lines is well formed by itself, so the expected error is about their number.
  for (int i = 0; i < 65; ++i) manySignatures += "signature 00 " + kSignatureHex + "\n";
  manySignatures += "end\n";
  const struct {
    const char* what;
    std::string text;
    const char* where;
  } cases[] = {
      {"no format line", "role x\nend\n", "line 1"},
      {"another format", "jov-r signed document 2\nrole x\nend\n", "line 1"},
      {"no end", "jov-r signed document 1\nrole x\n", "no \"end\""},
      {"last line unended", "jov-r signed document 1\nrole x\nend", "does not end"},
      {"short signature", "jov-r signed document 1\nrole x\nsignature 00 abcd\nend\n", "line 3"},
      {"signature without key", "jov-r signed document 1\nsignature " + kSignatureHex + "\nend\n", "line 2"},
      {"body after signatures", "jov-r signed document 1\nsignature 00 " + kSignatureHex + "\nrole x\nend\n", "line 3"},
      {"too many signatures", manySignatures, "too many"},
  };
  for (const auto& c : cases) {
    std::vector<trust::SignedDocument> documents;
    std::string error;
    EXPECT_FALSE(trust::ParseDocuments(c.text, &documents, &error)) << c.what;
    EXPECT_NE(error.find(c.where), std::string::npos) << c.what << ": " << error;
  }
  std::vector<trust::DocumentField> fields;
  std::string error;
  // BodyFields looks inside the lines. It refuses an upper-case letter in a name, a tab in place
  // of the space, a control byte in a value, and a last line without its line feed.
  for (const std::string body : {"jov-r signed document 1\nRole x\n", "jov-r signed document 1\nrole\tx\n",
                                 "jov-r signed document 1\nname a\x01\n", "jov-r signed document 1\nrole x"}) {
    EXPECT_FALSE(trust::BodyFields(body, &fields, &error)) << body;
  }
}

TEST(SignedDocumentTest, SignaturesHoldForTheirBodyAndKeyOnly) {
  // sodium_init returns 1 when the library was already set up, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  trust::PublicKey publicKey, otherKey;
  unsigned char secretKey[trust::kSecretKeyBytes], otherSecret[trust::kSecretKeyBytes];
  crypto_sign_keypair(publicKey.data(), secretKey);
  crypto_sign_keypair(otherKey.data(), otherSecret);
  // SignBody is given no public key, yet the signature must name it; a libsodium Ed25519 secret
  // key carries the public key in its second half.
  const trust::Signature signature = trust::SignBody("body\n", secretKey);
  EXPECT_EQ(signature.keyId, trust::KeyIdOf(publicKey));
  EXPECT_EQ(signature.keyId.size(), 16u);
  EXPECT_TRUE(trust::SignatureHolds(signature, "body\n", publicKey));
  EXPECT_FALSE(trust::SignatureHolds(signature, "body!\n", publicKey));
  EXPECT_FALSE(trust::SignatureHolds(signature, "body\n", otherKey));
}

TEST(SignedDocumentTest, UtcTimes) {
  const struct {
    const char* text;
    std::int64_t seconds;
  } good[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2000-02-29T12:34:56Z", 951827696},
      {"2026-12-17T23:59:59Z", 1797551999},
      {"2100-03-01T00:00:00Z", 4107542400},
  };
  // Each time is checked both ways. 2000 is a leap year and 2100 is not, so 2100-03-01 comes one
  // day after 2100-02-28.
  for (const auto& c : good) {
    // Starts at -1 so that the 1970 case, whose answer is 0, shows that the value was really
    // written.
    std::int64_t seconds = -1;
    EXPECT_TRUE(trust::ParseUtcTime(c.text, &seconds)) << c.text;
    EXPECT_EQ(seconds, c.seconds) << c.text;
    EXPECT_EQ(trust::FormatUtcTime(c.seconds), c.text);
  }
  // Besides dates that do not exist, these cover a wrong separator, a missing Z, hour 24, and a
  // letter or a plus sign where a digit belongs.
  for (const char* bad : {"2026-12-17 00:00:00Z", "2026-12-17T00:00:00", "2026-13-01T00:00:00Z",
                          "2025-02-29T00:00:00Z", "2100-02-29T00:00:00Z", "2026-04-31T00:00:00Z",
                          "2026-12-17T24:00:00Z", "2026-12-1xT00:00:00Z", "+026-12-17T00:00:00Z"}) {
    std::int64_t seconds = 0;
    EXPECT_FALSE(trust::ParseUtcTime(bad, &seconds)) << bad;
  }
}

}  // namespace
