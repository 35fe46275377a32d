/*
 * Runs several HTTP requests together on the calling thread. Start sets a transfer up and hands
 * its handle to the multi handle, Drive moves the transfers on and gives back those that ended,
 * and Cancel drops one early. The set holds plain pointers, so a transfer must outlive its stay
 * here; leaving the set goes with removing the handle and calling EndRequest.
 */
#include "net/transfer_set.h"

#include <algorithm>

#include "net/http_transfer.h"

TransferSet::TransferSet() : multi_(curl_multi_init()) {}

TransferSet::~TransferSet() {
  while (!running_.empty()) Cancel(*running_.back());
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

CURLcode TransferSet::Start(CHttpTransfer& transfer) {
  CURLcode result = transfer.BeginRequest();
  if (result == CURLE_OK && (multi_ == nullptr || curl_multi_add_handle(multi_, transfer.handle) != CURLM_OK)) {
    result = CURLE_OUT_OF_MEMORY;
  }
  if (result != CURLE_OK) {
    // Needed after a failure too: BeginRequest may already have built part of a form or header
    // list.
    transfer.EndRequest();
    return result;
  }
  running_.push_back(&transfer);
  return CURLE_OK;
}

void TransferSet::Cancel(CHttpTransfer& transfer) {
  const auto found = std::find(running_.begin(), running_.end(), &transfer);
  // A transfer that has already left the set is not ended twice.
  if (found == running_.end()) return;
  running_.erase(found);
  curl_multi_remove_handle(multi_, transfer.handle);
  transfer.EndRequest();
}

std::vector<TransferSet::Finished> TransferSet::Drive(std::chrono::milliseconds wait) {
  std::vector<Finished> finished;
  if (running_.empty()) return finished;
  const auto collect = [&] {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      const auto found = std::find_if(running_.begin(), running_.end(),
                                      [&](const CHttpTransfer* t) { return t->handle == message->easy_handle; });
      if (found == running_.end()) continue;
      CHttpTransfer* transfer = *found;
      // Read now, because removing the handle below invalidates message.
      const CURLcode result = message->data.result;
      running_.erase(found);
      curl_multi_remove_handle(multi_, transfer->handle);
      transfer->EndRequest();
      finished.push_back({transfer, result});
    }
  };
  // A multi handle that fails (no memory) ends every transfer, so that no
  // caller waits for ever on one that will not move.
  const auto failAll = [&] {
    // Cancel shortens running_, so the loop ends.
    while (!running_.empty()) {
      CHttpTransfer* transfer = running_.back();
      Cancel(*transfer);
      finished.push_back({transfer, CURLE_OUT_OF_MEMORY});
    }
  };
  int stillRunning = 0;
  if (curl_multi_perform(multi_, &stillRunning) != CURLM_OK) {
    failAll();
    return finished;
  }
  collect();
  // Results already in hand are returned without waiting.
  if (!finished.empty()) return finished;
  // A negative wait becomes 0, a poll that does not block.
  const int waitMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
  if (curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr) != CURLM_OK ||
      curl_multi_perform(multi_, &stillRunning) != CURLM_OK) {
    failAll();
    return finished;
  }
  collect();
  return finished;
}
