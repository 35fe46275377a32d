#include "update/concurrent_downloads.h"

#include <algorithm>
#include <climits>

#include "job/progress.h"
#include "net/server_requests.h"
#include "protocol/file_forms.h"
#include "platform/sleep.h"
#include "text/ui_text.h"
#include "text/utf.h"
#include "update/card_path.h"

namespace {

using Clock = std::chrono::steady_clock;

// A download cut by the network is tried this often in all, waiting
// kRetryWait, then twice and four times as long between the tries.
constexpr int kDownloadTries = 4;
constexpr auto kRetryWait = std::chrono::milliseconds(500);

// How often downloads in progress show their bytes: smooth to the eye,
// negligible beside the transfers. A list of tiny files posts nothing.
constexpr auto kBytePostInterval = std::chrono::milliseconds(100);

// Failures of the link rather than of the server or the card: a reset, a
// cut or stalled transfer, a connection that could not be made again.
bool IsDroppedLink(CURLcode result) {
  switch (result) {
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
      return true;
    default:
      return false;
  }
}

}  // namespace

const int kDownloadsInFlight = JOV_DOWNLOADS_IN_FLIGHT;
static_assert(JOV_DOWNLOADS_IN_FLIGHT >= 1);

namespace {

// The forms the tool takes, and the digest of the card's file they may be
// patches from: header fields an older server ignores.
void AddFormFields(CHttpTransfer& transfer, const std::optional<CardDigest>* cardDigest) {
  transfer.AddHeader(std::string(kAcceptFormsField) + ": " + std::string(kAcceptedForms));
  if (cardDigest == nullptr || !cardDigest->has_value()) return;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t byte : **cardDigest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  transfer.AddHeader(std::string(kBaseDigestField) + ": " + hex);
}

}  // namespace

void PrepareFileRequest(CHttpTransfer& transfer, int index) {
  transfer.ResetResponse();
  transfer.params.clear();
  transfer.SetUrl(ServerUrlWide(kPathGetFile));
  transfer.AddParameter(GetFileParameters(index));
}

ConcurrentDownloads::ConcurrentDownloads(const UpdateJob& job, const CHttpTransfer& conversation,
                                         const std::vector<UpdateListEntry>& entries, std::vector<bool> toDownload,
                                         StaleTemporarySweep& sweep, SpareRoom spare,
                                         const std::vector<std::array<std::uint8_t, 32>>* signedDigests,
                                         const std::vector<std::optional<CardDigest>>* cardDigests)
    : job_(job), entries_(entries), signedDigests_(signedDigests), cardDigests_(cardDigests),
      toDownload_(std::move(toDownload)), sweep_(sweep),
      spare_(spare),
      stopAfter_(INT_MAX), lastPost_(Clock::now()) {
  for (int i = 0; i < kDownloadsInFlight; ++i) {
    auto slot = std::make_unique<Slot>();
    // A conversation without its cookies would be refused; the download
    // then fails with the server's reply, as any refused one does.
    slot->transfer.CopyCookiesFrom(conversation);
    slots_.push_back(std::move(slot));
  }
}

ConcurrentDownloads::Download& ConcurrentDownloads::Await(int index) {
  turn_ = index;
  if (const auto found = live_.find(index); found != live_.end()) {
    g_statusText += found->second.lines;
    found->second.lines.clear();
  }
  for (;;) {
    Launch();
    Live& live = live_.at(index);
    if (live.state == Live::State::kEnded) return live.download;
    // A try waiting for its time is started as soon as it is due, if a
    // slot is free for it (else when one frees).
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kBytePostInterval);
    const bool slotFree = std::any_of(slots_.begin(), slots_.end(), [](const auto& s) { return s->entry == -1; });
    for (const auto& [i, waiting] : live_) {
      if (!slotFree || waiting.state != Live::State::kWaiting) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waiting.startAt - Clock::now());
      wait = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), wait);
    }
    if (set_.Empty()) {
      platform::SleepMilliseconds(static_cast<int>(wait.count()));
      continue;
    }
    for (const TransferSet::Finished& finished : set_.Drive(wait)) {
      const auto slot = std::find_if(slots_.begin(), slots_.end(),
                                     [&](const auto& s) { return &s->transfer == finished.transfer; });
      if (slot == slots_.end()) continue;
      const int entry = (*slot)->entry;
      (*slot)->entry = -1;
      (*slot)->transfer.SetBodySink({});
      if (const auto found = live_.find(entry); found != live_.end()) Ended(found->second, finished.result);
    }
    PostBytesWhenDue();
  }
}

void ConcurrentDownloads::Done(int index, bool installed) {
  const auto found = live_.find(index);
  if (found == live_.end()) return;
  if (installed) {
    installedBytes_ += static_cast<std::int64_t>(found->second.download.incoming->ContentBytes());
  } else {
    StopAfter(index);
  }
  live_.erase(found);
}

void ConcurrentDownloads::SetByteCounters() const {
  std::int32_t share = 0;
  g_bytesReceived = BytesReceived(&share);
  g_inFlightShare = share;
}

// Free slots go to tries whose time has come, the earliest entry first,
// then to the next entries of the list, as far ahead as the limits allow.
// The entry whose turn it is always goes.
void ConcurrentDownloads::Launch() {
  for (const auto& slot : slots_) {
    if (slot->entry != -1) continue;
    const auto now = Clock::now();
    Live* next = nullptr;
    for (auto& [i, live] : live_) {
      if (live.state == Live::State::kWaiting && live.startAt <= now) {
        next = &live;
        break;
      }
    }
    while (next == nullptr && nextToAsk_ < entries_.size() && !toDownload_[nextToAsk_]) ++nextToAsk_;
    if (next == nullptr && nextToAsk_ < entries_.size() && static_cast<int>(nextToAsk_) <= stopAfter_) {
      const UpdateListEntry& entry = entries_[nextToAsk_];
      bool fits = live_.empty();
      if (!fits && live_.size() < static_cast<std::size_t>(kDownloadsAhead)) {
        // The room of the files ahead of the first one under way.
        std::uint64_t ahead = spare_.BlocksOf(entry.size);
        for (auto it = std::next(live_.begin()); it != live_.end(); ++it) {
          ahead += spare_.BlocksOf(entries_[static_cast<std::size_t>(it->first)].size);
        }
        fits = ahead <= spare_.bytes;
      }
      if (fits) {
        const int index = static_cast<int>(nextToAsk_++);
        Live& live = live_[index];
        live.index = index;
        const std::string_view listPath = CStringField(entry.path, sizeof entry.path);
        live.widePath = Utf8ToUtf16Bounded(listPath, kListPathSize);
        next = &live;
      }
    }
    if (next == nullptr) return;
    StartOn(*slot, *next);
  }
}

void ConcurrentDownloads::StartOn(Slot& slot, Live& live) {
  const UpdateListEntry& entry = entries_[static_cast<std::size_t>(live.index)];
  ++live.attempt;
  live.state = Live::State::kRunning;
  if (!live.quiet) {
    Say(live, GetUiText(kTextDownloadingFile));
    Say(live, live.widePath);
  }
  live.quiet = false;
  live.download.incoming.emplace(entry, live.widePath, CardPath(CStringField(entry.path, sizeof entry.path)), sweep_,
                                 signedDigests_ != nullptr ? &(*signedDigests_)[static_cast<std::size_t>(live.index)]
                                                           : nullptr);
  PrepareFileRequest(slot.transfer, live.index);
  if (!live.wholeOnly) AddFormFields(slot.transfer, cardDigests_ != nullptr ? &(*cardDigests_)[static_cast<std::size_t>(live.index)] : nullptr);
  IncomingFile* incoming = &*live.download.incoming;
  CHttpTransfer* transfer = &slot.transfer;
  // The bytes are shown from here too: one turn of the transfers may read
  // many pieces of a fast reply.
  slot.transfer.SetBodySink([this, incoming, transfer](const char* data, std::size_t size) {
    if (!incoming->FormKnown()) incoming->SetForm(FormOfReply(transfer->ReplyHeader(kFormField.data())));
    const bool taken = incoming->Take(data, size);
    PostBytesWhenDue();
    return taken;
  });
  const CURLcode started = set_.Start(slot.transfer);
  if (started != CURLE_OK) {
    slot.transfer.SetBodySink({});
    Ended(live, started);
    return;
  }
  slot.entry = live.index;
}

void ConcurrentDownloads::Ended(Live& live, CURLcode result) {
  IncomingFile& incoming = *live.download.incoming;
  // A link that dropped is tried again, the file from its start (the
  // service sends no part of a file): the temporary goes with `incoming`.
  if (live.attempt < kDownloadTries && incoming.Stopped() == IncomingFile::Stop::kNone && IsDroppedLink(result)) {
    Say(live, GetUiText(kTextRetrying));
    live.download.incoming.reset();
    live.state = Live::State::kWaiting;
    live.startAt = Clock::now() + kRetryWait * (1 << (live.attempt - 1));
    if (live.index == turn_) {
      SetByteCounters();
      ReportProgress(&job_);
    }
    return;
  }
  const bool matches = result == CURLE_OK && incoming.Stopped() == IncomingFile::Stop::kNone &&
                       incoming.ReplyBytes() >= 3 && incoming.IsFileReply() &&
                       incoming.MatchesEntry(entries_[static_cast<std::size_t>(live.index)]);
  // Whatever went wrong with a smaller form (a corrupt or foreign patch,
  // output past the size, a rebuilt file that is not the listed one), the
  // whole file is asked for once more; the card's file is as it was.
  if (!matches && !live.wholeOnly && incoming.IsFileReply() && incoming.Form() != FileForm::kWhole) {
    live.download.incoming.reset();
    live.wholeOnly = true;
    live.quiet = true;
    live.attempt = 0;
    live.state = Live::State::kWaiting;
    live.startAt = Clock::now();
    return;
  }
  live.state = Live::State::kEnded;
  live.download.result = result;
  live.download.matches = matches;
  // Nothing after an entry that failed is fetched: the update ends there.
  if (!live.download.matches) StopAfter(live.index);
}

void ConcurrentDownloads::StopAfter(int index) {
  stopAfter_ = std::min(stopAfter_, index);
  for (const auto& slot : slots_) {
    if (slot->entry > index) {
      set_.Cancel(slot->transfer);
      slot->transfer.SetBodySink({});
      slot->entry = -1;
    }
  }
  live_.erase(live_.upper_bound(index), live_.end());
}

void ConcurrentDownloads::Say(Live& live, std::u16string_view text) {
  (live.index == turn_ ? g_statusText : live.lines) += text;
}

std::int64_t ConcurrentDownloads::BytesReceived(std::int32_t* share) const {
  std::int64_t received = installedBytes_;
  *share = 0;
  for (const auto& [i, live] : live_) {
    if (!live.download.incoming) continue;
    received += static_cast<std::int64_t>(live.download.incoming->ContentBytes());
    *share += live.download.incoming->ShareReceived();
  }
  return received;
}

void ConcurrentDownloads::PostBytesWhenDue() {
  const auto now = Clock::now();
  if (now - lastPost_ < kBytePostInterval) return;
  lastPost_ = now;
  std::int32_t share = 0;
  const std::int64_t received = BytesReceived(&share);
  PostByteProgress(&job_, received, share);
}
