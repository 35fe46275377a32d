/*
 * Splits bundles of signed text documents into exact body bytes and signatures, reads a body's
 * fields, writes documents back, and makes and checks Ed25519 signatures through libsodium.
 * Splitting verifies no signature: ParseDocuments only finds where each body ends, SignatureHolds
 * needs those same bytes, and BodyFields reads a body without regard to its signatures. Hex, key
 * id, hash and UTC time conversions support these steps. The functions share no state; the parsers
 * report failure as false, with a message where they take an error parameter.
 */
#include "trust/signed_document.h"

#include <sodium.h>

#include <cstdio>

namespace trust {

namespace {

// The trailing space is part of the match: a body line "signature x" would end the body, so no
// body can carry a field of that name with a value.
constexpr std::string_view kSignaturePrefix = "signature ";
constexpr std::string_view kEndLine = "end";

bool IsNameCharacter(char c) { return (c >= 'a' && c <= 'z') || c == '-'; }

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so the leap day falls last and one formula gives the day of the
  // year. 1970-01-01 becomes year 1969, era 4, year of era 369, day of year 306 and day of era
  // 135080; 4 * 146097 + 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  // Division rounds towards zero, so negative years are shifted to round down: January of year 0
  // counts as year -1, which gives era -1 and year of era 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// The caller must have checked that at + count lies within the text. On false, value may hold the
// digits read so far.
bool ParseDigits(std::string_view text, std::size_t at, std::size_t count, unsigned* value) {
  *value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    *value = *value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

}  // namespace

bool ParseDocuments(std::string_view text, std::vector<SignedDocument>* documents, std::string* error) {
  documents->clear();
  if (text.size() > kMaxBundleBytes) {
    *error = "the signed documents are larger than " + std::to_string(kMaxBundleBytes) + " bytes";
    return false;
  }
  std::size_t at = 0;
  std::size_t lineNumber = 0;
  const auto fail = [&](const std::string& what) {
    *error = "line " + std::to_string(lineNumber) + ": " + what;
    return false;
  };
  // Each pass takes one document or fails; empty text skips the loop and succeeds with no
  // documents.
  while (at < text.size()) {
    SignedDocument document;
    const std::size_t bodyStart = at;
    std::size_t bodyEnd = std::string_view::npos;
    bool first = true;
    bool ended = false;
    while (at < text.size()) {
      const std::size_t newline = text.find('\n', at);
      ++lineNumber;
      if (newline == std::string_view::npos) return fail("the last line does not end");
      const std::size_t lineStart = at;
      const std::string_view line = text.substr(at, newline - at);
      at = newline + 1;
      if (first) {
        // The comparison is exact, so a "\r" before the line end is refused here.
        if (line != kDocumentFormatLine) return fail("a document does not start with \"" + std::string(kDocumentFormatLine) + "\"");
        first = false;
        continue;
      }
      if (line.substr(0, kSignaturePrefix.size()) == kSignaturePrefix) {
        // The first signature line fixes the body's end; later ones must not move it, or signature
        // lines would be counted as signed bytes.
        if (bodyEnd == std::string_view::npos) bodyEnd = lineStart;
        const std::string_view rest = line.substr(kSignaturePrefix.size());
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos || space == 0 || space > 64) return fail("a signature line is malformed");
        Signature signature;
        signature.keyId = std::string(rest.substr(0, space));
        if (!FromHex(rest.substr(space + 1), signature.bytes.data(), signature.bytes.size())) {
          return fail("a signature is not 128 hex digits");
        }
        // Checked before the push, so the 64th signature is taken and the 65th refused.
        if (document.signatures.size() == kMaxSignaturesPerDocument) return fail("a document carries too many signatures");
        document.signatures.push_back(std::move(signature));
        continue;
      }
      if (line == kEndLine) {
        if (bodyEnd == std::string_view::npos) bodyEnd = lineStart;
        ended = true;
        break;
      }
      if (bodyEnd != std::string_view::npos) return fail("a body line follows the signatures");
    }
    if (!ended) return fail("a document has no \"end\" line");
    // Copied unchanged, since signatures cover these exact bytes. Having seen "end" guarantees
    // that bodyEnd is set, even with no signatures.
    document.body = std::string(text.substr(bodyStart, bodyEnd - bodyStart));
    documents->push_back(std::move(document));
  }
  return true;
}

bool ParseOneDocument(std::string_view text, SignedDocument* document, std::string* error) {
  std::vector<SignedDocument> documents;
  std::string problem;
  if (!ParseDocuments(text, &documents, &problem)) {
    *error = "not a signed document: " + problem;
    return false;
  }
  // Empty text parses without error, so it is refused here as 0 documents.
  if (documents.size() != 1) {
    *error = "holds " + std::to_string(documents.size()) + " documents, not one";
    return false;
  }
  *document = std::move(documents[0]);
  return true;
}

bool ParseSecretKeyText(std::string_view text, std::uint8_t* secretKey) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return FromHex(text, secretKey, kSecretKeyBytes);
}

// The fields are views into body, so its bytes must outlive them.
bool BodyFields(std::string_view body, std::vector<DocumentField>* fields, std::string* error) {
  fields->clear();
  std::size_t at = 0;
  std::size_t lineNumber = 0;
  while (at < body.size()) {
    const std::size_t newline = body.find('\n', at);
    if (newline == std::string_view::npos) {
      *error = "the body's last line does not end";
      return false;
    }
    const std::string_view line = body.substr(at, newline - at);
    at = newline + 1;
    // The format line is skipped without being compared; the increment also makes lineNumber count
    // from 1 in the messages below.
    if (lineNumber++ == 0) continue;  // the format line
    std::size_t nameEnd = 0;
    while (nameEnd < line.size() && IsNameCharacter(line[nameEnd])) ++nameEnd;
    // A bare "name" and "name " both give an empty value; "name=x" or a capital letter in the name
    // is refused.
    const bool spaced = nameEnd < line.size() && line[nameEnd] == ' ';
    if (nameEnd == 0 || (nameEnd < line.size() && !spaced)) {
      *error = "body line " + std::to_string(lineNumber) + " is not a field";
      return false;
    }
    for (const char c : line) {
      // The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative and being
      // taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        *error = "body line " + std::to_string(lineNumber) + " holds a control character";
        return false;
      }
    }
    fields->push_back({line.substr(0, nameEnd), spaced ? line.substr(nameEnd + 1) : std::string_view()});
  }
  return true;
}

std::string SerializeDocument(const SignedDocument& document) {
  std::string text = document.body;
  for (const Signature& signature : document.signatures) {
    text += std::string(kSignaturePrefix) + signature.keyId + " " +
            ToHex(signature.bytes.data(), signature.bytes.size()) + "\n";
  }
  text += std::string(kEndLine) + "\n";
  return text;
}

std::string KeyIdOf(const PublicKey& key) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, key.data(), key.size());
  return ToHex(digest, 8);
}

std::string ToHex(const std::uint8_t* bytes, std::size_t count) {
  // sodium_bin2hex also writes a terminating NUL, so the buffer has one byte more, dropped again
  // below.
  std::string hex(count * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, count);
  hex.pop_back();
  return hex;
}

bool FromHex(std::string_view hex, std::uint8_t* bytes, std::size_t count) {
  if (hex.size() != count * 2) return false;
  std::size_t decoded = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium_hex2bin can return 0 after stopping at a character that is not
  // hex: "zz" for one byte decodes nothing. The count and end checks catch that. Uppercase digits
  // are accepted.
  return sodium_hex2bin(bytes, count, hex.data(), hex.size(), nullptr, &decoded, &end) == 0 && decoded == count &&
         end == hex.data() + hex.size();
}

std::string Sha256HexOf(std::string_view text) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return ToHex(digest, sizeof digest);
}

Signature SignBody(std::string_view body, const std::uint8_t* secretKey) {
  Signature signature;
  PublicKey publicKey;
  // The public half is taken from the secret key itself, so the id matches the key that signs.
  crypto_sign_ed25519_sk_to_pk(publicKey.data(), secretKey);
  signature.keyId = KeyIdOf(publicKey);
  crypto_sign_detached(signature.bytes.data(), nullptr, reinterpret_cast<const unsigned char*>(body.data()),
                       body.size(), secretKey);
  return signature;
}

// The signature's keyId is not consulted; the caller chooses the key.
bool SignatureHolds(const Signature& signature, std::string_view body, const PublicKey& key) {
  return crypto_sign_verify_detached(signature.bytes.data(), reinterpret_cast<const unsigned char*>(body.data()),
                                     body.size(), key.data()) == 0;
}

bool ParseUtcTime(std::string_view text, std::int64_t* seconds) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return false;
  }
  unsigned year, month, day, hour, minute, second;
  if (!ParseDigits(text, 0, 4, &year) || !ParseDigits(text, 5, 2, &month) || !ParseDigits(text, 8, 2, &day) ||
      !ParseDigits(text, 11, 2, &hour) || !ParseDigits(text, 14, 2, &minute) || !ParseDigits(text, 17, 2, &second)) {
    return false;
  }
  static constexpr unsigned kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February passes with 29 days here and the leap test below settles it: 2000-02-29 is accepted,
  // 1900-02-29 refused. Second 60 is refused too.
  if (month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1] || hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  *seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

std::string FormatUtcTime(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Times before 1970 leave a negative remainder, so a day is borrowed: -1 becomes day -1 and
  // second 86399, or 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // The inverse of DaysFromCivil.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months count from March as 0. Day of year 306 gives index 10, hence January, and day 306 - 306
  // + 1 = 1.
  const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const unsigned month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
  char text[40];
  // Years past 9999 print wider than four digits, and ParseUtcTime refuses such text.
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(year), month, day,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return text;
}

}  // namespace trust
