/*
 * Fetches the signed release documents over the update check's own conversation, has them checked
 * against the built-in root keys and the stored rollback floor, and then matches the server's list
 * against them entry by entry. A failure at any step shows one message, is recorded in the outcome
 * and ends the check. Success leaves two results in the object: a SHA-256 for each list entry, in
 * list order, and the accepted versions. KeepFloor later writes those versions to the card and the
 * user's profile, where the next check reads them back, so it has an effect only after a
 * successful Check.
 */
#include "update/signed_release.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>

#include "job/job_message.h"
#include "net/http_transfer.h"
#include "net/server_requests.h"
#include "platform/file_write.h"
#include "platform/user_state.h"
#include "protocol/replies.h"
#include "protocol/requests.h"
#include "text/text_format.h"
#include "text/utf.h"
#include "trust/trusted_root.h"

namespace {

// A detail from the server's documents is shown in a message box: short.
constexpr std::size_t kMaxDetailLength = 160;

// The limit counts UTF-8 bytes, not characters, because the cut comes before the conversion.
std::u16string Detail(const std::string& text) {
  std::string shown = text.substr(0, kMaxDetailLength);
  if (text.size() > kMaxDetailLength) shown += "...";
  return Utf8ToUtf16(shown);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  // The floor file is a few lines; more is not one.
  text.resize(256);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends the read early, and gcount gives the bytes that did
  // arrive. A longer file is cut at 256 bytes; a number severed there lacks its newline, so
  // ParseRollbackFloor ignores it.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The floor's file in the user's profile, one per set of root keys.
std::string ProfileFloorPath(const trust::TrustAnchor& anchor) {
  const std::string folder = platform::UserStateFolder();
  // An empty path tells both callers that there is no profile copy to read or write.
  if (folder.empty() || anchor.keys.empty()) return {};
#ifdef _WIN32
  const char* separator = "\\";
#else
  const char* separator = "/";
#endif
  return folder + separator + "floor-" + trust::KeyIdOf(anchor.keys.front()) + ".txt";
}

// Takes the maximum of each field separately: {5, 10} and {4, 12} give {5, 12}, a floor neither
// copy held alone.
trust::RollbackFloor Higher(const trust::RollbackFloor& a, const trust::RollbackFloor& b) {
  return {std::max(a.root, b.root), std::max(a.freshness, b.freshness)};
}

void ShowRefusal(const UpdateJob& job, const trust::CheckedRelease& checked, UpdateOutcome& outcome) {
  // Each case that changes this id also builds its message from it, so the text shown and the id
  // recorded below agree.
  TextId text = kTextSignedDocumentsMalformed;
  std::u16string message;
  const std::u16string detail = Detail(checked.detail);
  switch (checked.refusal) {
    case trust::Refusal::kNone: return;
    case trust::Refusal::kMalformed:
      message = FormatText(GetUiText(text), detail);
      break;
    case trust::Refusal::kMissing:
      message = FormatText(GetUiText(text), Detail("no " + checked.detail + " document"));
      break;
    case trust::Refusal::kSignatures:
      text = kTextSignaturesRefused;
      message = FormatText(GetUiText(text), detail);
      break;
    case trust::Refusal::kExpired:
      text = kTextDocumentExpired;
      message = FormatText(GetUiText(text), {detail, Utf8ToUtf16(trust::FormatUtcTime(checked.expiry))});
      break;
    case trust::Refusal::kRolledBack:
      text = kTextDocumentRolledBack;
      message = FormatText(GetUiText(text), {detail, checked.version, checked.floor});
      break;
    case trust::Refusal::kNotCurrent:
      text = kTextReleaseNotCurrent;
      message = FormatText(GetUiText(text), detail);
      break;
  }
  ShowJobMessage(job, message, MB_ICONWARNING);
  outcome.Fail(text, -1);
}

}  // namespace

std::string RollbackFloorText(const trust::RollbackFloor& floor) {
  return "root " + std::to_string(floor.root) + "\nfreshness " + std::to_string(floor.freshness) + "\n";
}

// Reads "root 3\nfreshness 12\n" as 3 and 12. The two numbers are independent: one that is missing
// or damaged keeps its default while the other still counts.
trust::RollbackFloor ParseRollbackFloor(const std::string& text) {
  trust::RollbackFloor floor;
  const auto number = [&](std::string_view name, std::int64_t* value) {
    const std::string prefix = std::string(name) + " ";
    const std::size_t at = text.find(prefix);
    // The name must begin the text or follow a newline, so a match inside another word is not
    // taken.
    if (at != 0 && (at == std::string::npos || text[at - 1] != '\n')) return;
    const char* start = text.data() + at + prefix.size();
    std::int64_t parsed = 0;
    const auto [end, error] = std::from_chars(start, text.data() + text.size(), parsed);
    // The closing newline proves the number is whole: a file cut after "freshness 1" must not pass
    // for version 1 when it held 12. Overflowing and negative numbers are dropped too.
    if (error == std::errc() && end < text.data() + text.size() && *end == '\n' && parsed >= 0) *value = parsed;
  };
  number("root", &floor.root);
  number("freshness", &floor.freshness);
  return floor;
}

bool SignedRelease::Check(const UpdateJob& job, CHttpTransfer& conversation,
                          const std::vector<UpdateListEntry>& entries, UpdateOutcome& outcome) {
  const trust::TrustAnchor anchor = trust::BuiltInAnchor();
  if (anchor.keys.empty()) return true;

  std::string documents;
  bool tooLarge = false;
  conversation.ResetResponse();
  conversation.params.clear();
  conversation.SetUrl(ServerUrlWide(kPathSignedRelease));
  conversation.AddParameter(u"signed=1");  // a POST, like every request of the update
  conversation.SetBodySink([&](const char* data, std::size_t size) {
    // Subtracting from the limit avoids overflow in a sum, and cannot wrap because documents never
    // grows past the limit. With 10 bytes of room left, a chunk of 11 is refused whole.
    if (size > trust::kMaxBundleBytes - documents.size()) {
      tooLarge = true;
      return false;
    }
    documents.append(data, size);
    return true;
  });
  const CURLcode result = conversation.Perform();
  // The sink refers to local variables, and the conversation outlives this call, so it must be
  // detached before returning.
  conversation.SetBodySink({});
  const long status = conversation.ResponseStatus();
  const auto refuse = [&](TextId text, std::u16string message) {
    ShowJobMessage(job, message, MB_ICONWARNING);
    outcome.Fail(text, -1);
    return false;
  };
  // Tested before the transfer's result, so that a reply stopped by the sink is reported as too
  // large and not as a failed connection.
  if (tooLarge) return refuse(kTextSignedDocumentsMalformed, FormatText(GetUiText(kTextSignedDocumentsMalformed), u"too large"));
  if (result != CURLE_OK) return refuse(kTextCannotConnect, GetUiText(kTextCannotConnect));
  if (IsServerUnavailable(status)) return refuse(kTextServerUnavailable, GetUiText(kTextServerUnavailable));
  if (status == 404) return refuse(kTextSignedReleaseNotOffered, GetUiText(kTextSignedReleaseNotOffered));
  if (status != 200) return refuse(kTextReleaseNotSigned, GetUiText(kTextReleaseNotSigned));

  const std::string profileFloorPath = ProfileFloorPath(anchor);
  const trust::RollbackFloor floor =
      Higher(ParseRollbackFloor(ReadWholeFile(kRollbackFloorFileName)),
             profileFloorPath.empty() ? trust::RollbackFloor() : ParseRollbackFloor(ReadWholeFile(profileFloorPath)));
  const trust::CheckedRelease checked =
      trust::CheckSignedRelease(documents, anchor, floor, static_cast<std::int64_t>(std::time(nullptr)));
  if (checked.refusal != trust::Refusal::kNone) {
    ShowRefusal(job, checked, outcome);
    return false;
  }

  // Every entry of the list must be a file of the signed release, with
  // the same size and MD5: the list decides nothing the maker did not.
  std::map<std::string_view, const trust::ReleaseFileRecord*> signedFiles;
  // Keys and pointers refer into checked.release, which must stay unchanged while the map is used.
  // If a path occurs twice, emplace keeps the first record.
  for (const trust::ReleaseFileRecord& file : checked.release.files) signedFiles.emplace(file.path, &file);
  digests_.clear();
  digests_.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const UpdateListEntry& entry = entries[i];
    const std::string_view path = CStringField(entry.path, sizeof entry.path);
    const auto found = signedFiles.find(path);
    if (found == signedFiles.end() || found->second->size != entry.size ||
        !std::equal(found->second->md5.begin(), found->second->md5.end(), entry.digest)) {
      ShowJobMessage(job, FormatText(GetUiText(kTextListEntryNotSigned), Utf8ToUtf16Bounded(path, kListPathSize)),
                     MB_ICONWARNING);
      outcome.Fail(kTextListEntryNotSigned, static_cast<int>(i));
      return false;
    }
    // Pushed once per entry, so index i here belongs to entries[i].
    digests_.push_back(found->second->sha256);
  }
  // Reached only after every entry has matched, since checked_ is what makes Digests and KeepFloor
  // act.
  accepted_ = checked.accepted;
  checked_ = true;
  return true;
}

void SignedRelease::KeepFloor() const {
  if (!checked_) return;
  const std::string text = RollbackFloorText(accepted_);
  platform::WriteFileReplacing(kRollbackFloorFileName, text.data(), text.size(),
                               platform::FlushTiming::kBeforeRename);
  const std::string profileFloorPath = ProfileFloorPath(trust::BuiltInAnchor());
  if (!profileFloorPath.empty()) {
    platform::WriteFileReplacing(profileFloorPath, text.data(), text.size(), platform::FlushTiming::kBeforeRename);
  }
}
