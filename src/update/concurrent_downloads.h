// The update's downloads, several under way at once: over a link with long
// round trips, one request at a time leaves the link idle for a round trip
// per file. Entries are asked for in list order, a few at a time, each on a
// connection of its own that carries the update's session cookie, and each
// written into a temporary of its own. The download loop takes them back
// in list order, so that what lands on the card, the status log and the
// messages are what one download after another gives: an entry's lines
// reach the status log when its turn comes; the first entry that fails
// stops every later one, asked for or not.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job/update_job.h"
#include "net/http_transfer.h"
#include "net/transfer_set.h"
#include "protocol/list_record.h"
#include "update/card_room.h"
#include "update/incoming_file.h"
#include "update/stale_temporary_sweep.h"

// Sets `transfer` up for the update's file request "f=<index>" (-1 ends
// the update).
void PrepareFileRequest(CHttpTransfer& transfer, int index);

// How many downloads are under way at once (a build setting, so that the
// benchmarks can measure each count; 1 is one download after another),
// and how many entries may be asked for ahead of the one whose turn it
// is, arrived and waiting included.
extern const int kDownloadsInFlight;
inline constexpr int kDownloadsAhead = 32;

using CardDigest = std::array<std::uint8_t, 16>;

class ConcurrentDownloads {
 public:
  // One entry's download, once it has ended: what arrived (in its
  // temporary) and the transfer's result.
  struct Download {
    std::optional<IncomingFile> incoming;
    CURLcode result = CURLE_OK;
    bool matches = false;  // what arrived is exactly the listed file
  };

  // `conversation`: the update check's, whose cookies the downloads carry.
  // `toDownload[i]`: entry i is fetched. `spare`: room for temporaries
  // beyond the one of the entry whose turn it is. `signedDigests[i]`: the
  // SHA-256 entry i's file must have (null: nothing signed is checked).
  // `cardDigests[i]`: the MD5 of the file the card holds at entry i's path,
  // sent so that the server can answer with a patch from it (null or
  // none: the card holds no file there).
  ConcurrentDownloads(const UpdateJob& job, const CHttpTransfer& conversation,
                      const std::vector<UpdateListEntry>& entries, std::vector<bool> toDownload,
                      StaleTemporarySweep& sweep, SpareRoom spare,
                      const std::vector<std::array<std::uint8_t, 32>>* signedDigests = nullptr,
                      const std::vector<std::optional<CardDigest>>* cardDigests = nullptr);

  // Entry `index`'s turn: its lines so far go to the status log, then the
  // others move on until it has ended, tries again included. Turns come in
  // list order.
  Download& Await(int index);

  // Entry `index`, awaited, is done with: `installed` tells whether its
  // file took its name (its bytes then count as received for good).
  // Stops every later entry unless it was installed.
  void Done(int index, bool installed);

  // The byte counters as they stand, for the next hand-shake.
  void SetByteCounters() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    CHttpTransfer transfer;
    int entry = -1;  // the entry it fetches; -1: free
  };
  struct Live {
    enum class State { kWaiting, kRunning, kEnded };
    int index = 0;
    std::u16string widePath;
    int attempt = 0;
    // A smaller form failed: the whole file is asked for, once, without
    // the form fields and without a line more in the status log.
    bool wholeOnly = false;
    bool quiet = false;
    State state = State::kWaiting;
    Clock::time_point startAt;  // a try waiting for its time
    Download download;
    std::u16string lines;  // status lines not yet in the log (before its turn)
  };

  void Launch();
  void StartOn(Slot& slot, Live& live);
  void Ended(Live& live, CURLcode result);
  void StopAfter(int index);
  void Say(Live& live, std::u16string_view text);
  std::int64_t BytesReceived(std::int32_t* share) const;
  void PostBytesWhenDue();

  const UpdateJob& job_;
  const std::vector<UpdateListEntry>& entries_;
  const std::vector<std::array<std::uint8_t, 32>>* signedDigests_;
  const std::vector<std::optional<CardDigest>>* cardDigests_;
  std::vector<bool> toDownload_;
  StaleTemporarySweep& sweep_;
  SpareRoom spare_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::map<int, Live> live_;  // asked for and not yet done with, by index
  TransferSet set_;           // after the slots and live_: ends first
  std::size_t nextToAsk_ = 0;
  int turn_ = -1;
  int stopAfter_;
  std::int64_t installedBytes_ = 0;
  Clock::time_point lastPost_;
};
