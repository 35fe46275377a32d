// The maker's signed documents as they travel and as they are kept: a body
// of text lines, then the Ed25519 signatures of the body's bytes, then
// "end". A reply may carry several documents one after another.
//
//   jov-r signed document 1
//   role release
//   ...
//   signature KEY-ID SIGNATURE-HEX
//   end
//
// The body starts with the format line and names its role, so a signature
// made for one role can never be taken for another.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trust {

inline constexpr std::string_view kDocumentFormatLine = "jov-r signed document 1";
inline constexpr std::size_t kMaxSignaturesPerDocument = 64;
// Generous for a 30,000-file release; bounds what a reply can make us hold.
inline constexpr std::size_t kMaxBundleBytes = 32u << 20;

inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSecretKeyBytes = 64;
using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;

struct Signature {
  std::string keyId;
  std::array<std::uint8_t, kSignatureBytes> bytes{};
};

struct SignedDocument {
  std::string body;  // the signed bytes, format line included, each line ending in "\n"
  std::vector<Signature> signatures;
};

// One "name value" line of a body: the name is lowercase letters and
// dashes, the value the rest of the line after one space (may be empty).
struct DocumentField {
  std::string_view name;
  std::string_view value;
};

// Splits `text` into its documents. False with `error` saying where when
// any is malformed; `documents` is then incomplete.
bool ParseDocuments(std::string_view text, std::vector<SignedDocument>* documents, std::string* error);

// The one document a file holds (a root, a release's document to sign).
// False with `error` ("not a signed document: ..." or "holds N documents,
// not one") otherwise.
bool ParseOneDocument(std::string_view text, SignedDocument* document, std::string* error);

// The secret key file jov-sign keygen writes: libsodium's 64-byte secret
// key (kSecretKeyBytes) as hex, a line end or spaces after it allowed.
bool ParseSecretKeyText(std::string_view text, std::uint8_t* secretKey);

// The body's fields after the format line, in order. False with `error`
// when a line is not "name value" or holds a control character.
bool BodyFields(std::string_view body, std::vector<DocumentField>* fields, std::string* error);

// The document as it travels: body, signature lines, "end".
std::string SerializeDocument(const SignedDocument& document);

// A key's id: the first 16 hex digits of the SHA-256 of the public key.
std::string KeyIdOf(const PublicKey& key);

// Lowercase hex of bytes, and back (false on a wrong length or digit).
std::string ToHex(const std::uint8_t* bytes, std::size_t count);
bool FromHex(std::string_view hex, std::uint8_t* bytes, std::size_t count);

// SHA-256 of `text`, as 64 hex digits.
std::string Sha256HexOf(std::string_view text);

// A signature of `body` by `secretKey` (libsodium's 64-byte form), with
// the id of its public half.
Signature SignBody(std::string_view body, const std::uint8_t* secretKey);
bool SignatureHolds(const Signature& signature, std::string_view body, const PublicKey& key);

// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SSZ", and back. False when the
// text is not exactly that form of a real time.
bool ParseUtcTime(std::string_view text, std::int64_t* seconds);
std::string FormatUtcTime(std::int64_t seconds);

}  // namespace trust
