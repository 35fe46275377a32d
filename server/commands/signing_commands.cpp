/*
 * Stores root documents, exports release documents for signing, and takes signatures back, either
 * from a signed file or made here with a secret key. Both signature paths end in ImportSignatures,
 * which checks them against the newest root and the stored document before saving. A release
 * without a document gets one on first use through DocumentFor. Roots, new documents and
 * signatures are each stored inside an audited step, and progress is reported as a count against
 * the root's threshold.
 */
#include "server/commands/signing_commands.h"

#include <sodium.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "server/commands/operator_commands.h"
#include "server/commands/release_commands.h"
#include "server/common/clock.h"
#include "server/common/plain_text.h"
#include "server/releases/release_document.h"
#include "server/releases/release_reference.h"
#include "server/releases/signed_releases.h"
#include "trust/role_documents.h"

namespace jov_server {

namespace {

// Far more than a root or a 30,000-file release's document with its
// signatures; a file past it is no document of ours.
constexpr std::size_t kMaxDocumentFile = trust::kMaxBundleBytes;

// Reads in binary so that the bytes reach the parser unchanged. On failure error names the path,
// and text may already hold part of the file, so callers must not use it.
bool ReadSmallFile(const std::string& path, std::string& text, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad() || text.size() > kMaxDocumentFile) {
    error = in.bad() ? "cannot read " + path : path + " is too large to be a signed document";
    return false;
  }
  return true;
}

// The one signed document of a file.
bool ReadOneDocument(const std::string& path, trust::SignedDocument& document, std::string& error) {
  std::string text;
  if (!ReadSmallFile(path, text, error)) return false;
  std::string problem;
  if (!trust::ParseOneDocument(text, &document, &problem)) {
    error = path + ": " + problem;
    return false;
  }
  return true;
}

// Gives for example "1 of 2": signatures present, then the number the root asks for.
std::string CountText(const SignatureCount& count) {
  return std::to_string(count.present) + " of " + std::to_string(count.threshold);
}

// Never a retired one: its document would name files that are gone.
std::optional<ReleaseRecord> NamedRelease(Storage& storage, const std::string& reference) {
  // Prints its own reason on failure, so callers just return 1 when they get no release.
  FoundRelease found = UsableRelease(FindReleaseByReference(storage, reference));
  if (found.lookup != ReleaseLookup::kFound) CommandFailed(found.message);
  return found.release;
}

// The release's document, made now (and audited) for a release made
// before releases were signed.
std::optional<StoredReleaseDocument> DocumentFor(Storage& storage, const ReleaseRecord& release) {
  std::string error;
  // Three outcomes: no outer value is a failed read, an inner value is the stored document, and an
  // empty inner value means that one must be made. Only the last case writes to the database and
  // the audit log.
  const auto stored = storage.ReleaseDocument(release.id);
  if (!stored) {
    CommandFailed("cannot read the release's document: " + storage.LastError());
    return std::nullopt;
  }
  if (*stored) return **stored;
  std::optional<StoredReleaseDocument> made;
  const bool ok = storage.Audited(
      CommandLineEntry("release document", "release " + std::to_string(release.id), "", "document made"),
      [&] { return (made = DocumentOfRelease(storage, release, UnixSeconds(), error)).has_value(); });
  if (!ok) {
    CommandFailed(error.empty() ? storage.LastError() : error);
    return std::nullopt;
  }
  return made;
}

// The file is parsed and judged against the roots already stored before anything is written, so a
// refused root leaves no audit entry.
int AddRoot(Storage& storage, const CommandLine& commandLine) {
  trust::SignedDocument candidate;
  std::string error;
  if (!ReadOneDocument(commandLine.documentFile, candidate, error)) return CommandFailed(error);
  const std::optional<RootChain> chain = LoadRoots(storage, error);
  if (!chain) return CommandFailed(error);
  trust::RootDocument root;
  // An empty text means the root is accepted. The fields of root are used only after that test.
  const std::string refusal = RootRefusal(*chain, candidate, UnixSeconds(), &root);
  if (!refusal.empty()) return CommandFailed("refused: " + refusal);
  // Reads for example "root 2 of 3, release 1 of 2, freshness key ...": the threshold, then how
  // many keys are named. front() needs at least one freshness key in the list.
  const std::string roles = "root " + std::to_string(root.root.threshold) + " of " +
                            std::to_string(root.root.keyIds.size()) + ", release " +
                            std::to_string(root.release.threshold) + " of " +
                            std::to_string(root.release.keyIds.size()) + ", freshness key " +
                            root.freshness.keyIds.front();
  // No value means that storage failed. False means that this version was already there when the
  // write came, which can happen if another command added it after LoadRoots read the chain.
  std::optional<bool> added;
  const bool ok = storage.Audited(
      CommandLineEntry("root add", "root version " + std::to_string(root.version),
                       chain->newest ? "root version " + std::to_string(chain->newest->version) : "", roles),
      [&] {
        return (added = storage.AddRootDocument(root.version, trust::SerializeDocument(candidate), UnixSeconds()))
            .has_value();
      });
  if (!ok) return CommandFailed("cannot store the root: " + storage.LastError());
  if (!*added) return CommandFailed("root version " + std::to_string(root.version) + " was added meanwhile");
  std::printf("root version %" PRId64 " added (%s), expires %s\n", root.version, roles.c_str(),
              trust::FormatUtcTime(root.expires).c_str());
  return 0;
}

// Says how far the release is from its threshold under the newest root.
void PrintCount(const ReleaseRecord& release, const StoredReleaseDocument& document,
                const std::optional<RootChain>& chain, FILE* to) {
  // A missing root is reported rather than treated as a failure, so a document can be exported
  // before the first root is added.
  if (!chain || !chain->newest) {
    std::fprintf(to, "release %" PRId64 ": no root yet (root add), so no signature counts\n", release.id);
    return;
  }
  const SignatureCount count = CountReleaseSignatures(*chain->newest, document);
  // With a threshold of 2, one signature prints just "1 of 2", while two or more also print that
  // the release is signed and served.
  std::fprintf(to, "release %" PRId64 ": %s release signatures of root version %" PRId64 "%s\n", release.id,
               CountText(count).c_str(), chain->newest->version,
               count.present >= count.threshold ? ": signed, served to signing tools" : "");
}

// Writes the document with the signatures it holds so far. The count goes to standard error,
// because standard output may be carrying the document itself.
int ExportDocument(Storage& storage, const CommandLine& commandLine) {
  const std::optional<ReleaseRecord> release = NamedRelease(storage, commandLine.release);
  if (!release) return 1;
  const std::optional<StoredReleaseDocument> document = DocumentFor(storage, *release);
  if (!document) return 1;
  const std::string text = trust::SerializeDocument(SignedDocumentOf(*document));
  if (commandLine.outFile.empty()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
  } else {
    std::ofstream out(commandLine.outFile, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the check, because buffered data may be written only at this point; a full
    // disk would otherwise go unnoticed.
    out.close();
    if (!out) return CommandFailed("cannot write " + commandLine.outFile);
  }
  std::string error;
  const std::optional<RootChain> chain = LoadRoots(storage, error);
  if (!chain) return CommandFailed(error);
  PrintCount(*release, *document, chain, stderr);
  return 0;
}

// Keeps the signatures of `signedCopy` for the release, audited.
int ImportSignatures(Storage& storage, const ReleaseRecord& release, const trust::SignedDocument& signedCopy,
                     const char* action) {
  std::string error;
  const std::optional<RootChain> chain = LoadRoots(storage, error);
  if (!chain) return CommandFailed(error);
  // Without a root there are no release keys to check a signature against, so importing stops
  // here, whereas an export goes on.
  if (!chain->newest) return CommandFailed("no root document names the release keys yet: add one with root add");
  const std::optional<StoredReleaseDocument> document = DocumentFor(storage, release);
  if (!document) return 1;
  std::vector<StoredSignature> accepted;
  // The signatures are checked against the document in the database, not just the copy that was
  // handed in. The accepted ones are collected separately, and only those are stored.
  if (!AcceptReleaseSignatures(*chain->newest, *document, signedCopy, accepted, error)) {
    return CommandFailed("refused: " + error);
  }
  // What it will hold: a key that signed already keeps its first signature.
  StoredReleaseDocument after = *document;
  for (const StoredSignature& signature : accepted) {
    // Must follow the same rule as the storage, or the count logged and printed would differ from
    // what is kept. With A stored and A and B accepted, after holds A and B, and the entry goes
    // from "1 of 2" to "2 of 2". As it searches the growing list, a key that appears twice in
    // accepted counts once.
    const bool present = std::any_of(after.signatures.begin(), after.signatures.end(),
                                     [&](const StoredSignature& s) { return s.keyId == signature.keyId; });
    if (!present) after.signatures.push_back(signature);
  }
  std::optional<std::size_t> added;
  const bool ok = storage.Audited(
      CommandLineEntry(action, "release " + std::to_string(release.id),
                       "signatures " + CountText(CountReleaseSignatures(*chain->newest, *document)),
                       "signatures " + CountText(CountReleaseSignatures(*chain->newest, after))),
      [&] { return (added = storage.AddReleaseSignatures(release.id, accepted)).has_value(); });
  if (!ok) return CommandFailed("cannot store the signatures: " + storage.LastError());
  // This number is the storage's own count of what it added, so importing the same file again can
  // report 0 and still succeed.
  std::printf("%zu new signatures; ", *added);
  PrintCount(release, after, chain, stdout);
  return 0;
}

int ImportSignedCopy(Storage& storage, const CommandLine& commandLine) {
  const std::optional<ReleaseRecord> release = NamedRelease(storage, commandLine.release);
  if (!release) return 1;
  trust::SignedDocument signedCopy;
  std::string error;
  if (!ReadOneDocument(commandLine.documentFile, signedCopy, error)) return CommandFailed(error);
  return ImportSignatures(storage, *release, signedCopy, "release signatures");
}

// The secret key file jov-sign keygen writes: libsodium's 64-byte secret
// key as hex.
bool ReadSecretKey(const std::string& path, std::uint8_t* key, std::string& error) {
  // The caller's buffer must have room for trust::kSecretKeyBytes. The file's text is wiped
  // whether or not it parsed, since it holds the key in readable form.
  std::string text;
  if (!ReadSmallFile(path, text, error)) return false;
  const bool ok = trust::ParseSecretKeyText(text, key);
  sodium_memzero(text.data(), text.size());
  if (!ok) error = path + " holds no secret key (jov-sign keygen writes one)";
  return ok;
}

// Signs on this machine, then treats the result like a signed file from elsewhere, so the key has
// to pass the same check against the newest root.
int SignHere(Storage& storage, const CommandLine& commandLine) {
  const std::optional<ReleaseRecord> release = NamedRelease(storage, commandLine.release);
  if (!release) return 1;
  std::uint8_t key[trust::kSecretKeyBytes];
  std::string error;
  // Read only after the release was found, so a mistyped release name ends the command before the
  // key is in memory.
  if (!ReadSecretKey(commandLine.keyFile, key, error)) return CommandFailed(error);
  const std::optional<StoredReleaseDocument> document = DocumentFor(storage, *release);
  if (!document) {
    // This early return needs its own wipe, because it leaves before the one that follows signing.
    // sodium_memzero is used since a compiler may drop a plain memset on a buffer that is not read
    // again.
    sodium_memzero(key, sizeof key);
    return 1;
  }
  trust::SignedDocument signedCopy;
  signedCopy.body = document->body;
  signedCopy.signatures.push_back(trust::SignBody(document->body, key));
  // Wiped right after its only use, before the database work in ImportSignatures, so the failure
  // paths there need not deal with the key.
  sodium_memzero(key, sizeof key);
  return ImportSignatures(storage, *release, signedCopy, "release sign");
}

}  // namespace

// Gets the storage already open from RunReleaseCommand; a new signing command must be listed in
// both switches.
int RunSigningCommand(Storage& storage, const CommandLine& commandLine) {
  switch (commandLine.command) {
    case Command::kRootAdd:
      return AddRoot(storage, commandLine);
    case Command::kReleaseDocument:
      return ExportDocument(storage, commandLine);
    case Command::kReleaseSignatures:
      return ImportSignedCopy(storage, commandLine);
    case Command::kReleaseSign:
      return SignHere(storage, commandLine);
    default:
      return CommandFailed("not a signing command");
  }
}

}  // namespace jov_server
