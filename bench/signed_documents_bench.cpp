// The tool's check of a large release's signed documents: a root, a
// freshness document and the document of a release of FILES files, made
// and signed here, then checked RUNS times. Prints the median time of one
// check and writes the documents to OUT, so that bench/run-signed can time
// a reference reading and hashing the same bytes.
//
//   signed_documents_bench FILES RUNS OUT
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "trust/release_trust.h"

namespace {

// Each Key makes its own fresh pair when constructed, so sodium_init must have run first. The id
// is derived from the public key, which lets the root's key map and its role lists name a key by
// the same text.
struct Key {
  trust::PublicKey publicKey;
  unsigned char secretKey[trust::kSecretKeyBytes];
  Key() { crypto_sign_keypair(publicKey.data(), secretKey); }
  std::string Id() const { return trust::KeyIdOf(publicKey); }
};

// Adds one signature per signer, in the order given, over exactly the bytes of body, so the body
// must be final before it gets here.
std::string Signed(const std::string& body, const std::vector<const Key*>& signers) {
  trust::SignedDocument document;
  document.body = body;
  for (const Key* key : signers) document.signatures.push_back(trust::SignBody(body, key->secretKey));
  return trust::SerializeDocument(document);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || sodium_init() < 0) {
    std::fprintf(stderr, "usage: signed_documents_bench FILES RUNS OUT\n");
    return 2;
  }
  const long files = std::atol(argv[1]);
  // At least one run, even when atoi yields 0 for text that is no number: the median below reads
  // an element of seconds.
  const int runs = std::max(1, std::atoi(argv[2]));
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));

  const Key r1, r2, r3, e1, e2, f1;
  trust::RootDocument root;
  root.version = 1;
  root.expires = now + 365 * 86400;
  for (const Key* key : {&r1, &r2, &r3, &e1, &e2, &f1}) root.keys[key->Id()] = key->publicKey;
  // The number before each role's key ids equals the signatures made for that document below: two
  // for the root, two for the release, one for the freshness document.
  root.root = {2, {r1.Id(), r2.Id(), r3.Id()}};
  root.release = {2, {e1.Id(), e2.Id()}};
  root.freshness = {1, {f1.Id()}};

  trust::ReleaseDocument release;
  release.number = 12;
  release.name = "bench";
  release.expires = now + 90 * 86400;
  for (long i = 0; i < files; ++i) {
    trust::ReleaseFileRecord file;
    // For i = 1234 this gives DiagSoft\maps\region-1\tile-1234.bin: a thousand files to a folder,
    // and no path twice.
    file.path = "DiagSoft\\maps\\region-" + std::to_string(i / 1000) + "\\tile-" + std::to_string(i) + ".bin";
    file.size = static_cast<std::uint64_t>(1000 + i);
    randombytes_buf(file.md5.data(), file.md5.size());
    randombytes_buf(file.sha256.data(), file.sha256.size());
    release.files.push_back(file);
  }
  // Built once and kept: the freshness document lists the SHA-256 of this text under release
  // number 12, and the same text is signed below. A change to release after this line would reach
  // neither.
  const std::string releaseBody = trust::ReleaseBody(release);
  trust::FreshnessDocument freshness;
  freshness.version = 5;
  freshness.expires = now + 7 * 86400;
  freshness.releases[12] = trust::Sha256HexOf(releaseBody);
  const std::string documents = Signed(trust::RootBody(root), {&r1, &r2}) +
                                Signed(trust::FreshnessBody(freshness), {&f1}) + Signed(releaseBody, {&e1, &e2});
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the timing starts.
  std::ofstream(argv[3], std::ios::binary) << documents;

  trust::TrustAnchor anchor;
  anchor.keys = {r1.publicKey, r2.publicKey, r3.publicKey};
  anchor.threshold = 2;
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    // The pair repeats the root version 1 and freshness version 5 set above. Parsing and checking
    // are timed together; the result is examined after the clock has stopped.
    const trust::CheckedRelease checked = trust::CheckSignedRelease(documents, anchor, {1, 5}, now);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (checked.refusal != trust::Refusal::kNone || checked.release.files.size() != static_cast<std::size_t>(files)) {
      std::fprintf(stderr, "signed_documents_bench: the check refused: %s\n", checked.detail.c_str());
      return 1;
    }
  }
  std::sort(seconds.begin(), seconds.end());
  // Of 5 sorted times this takes index 2, the middle one; of 4 it also takes index 2, the slower
  // of the middle two.
  std::printf("%.4f %zu\n", seconds[seconds.size() / 2], documents.size());
  return 0;
}
