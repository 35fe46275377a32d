// Several requests under way at once, on one thread: each CHttpTransfer
// set up as Perform would, then driven together by one libcurl multi
// handle, which also lends the finished transfers' connections to the
// next ones. Callbacks (body sinks) run inside Drive, on the caller's
// thread.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <vector>

class CHttpTransfer;

class TransferSet {
 public:
  TransferSet();
  ~TransferSet();  // gives up every transfer still under way
  TransferSet(const TransferSet&) = delete;
  TransferSet& operator=(const TransferSet&) = delete;

  // Sends `transfer`'s request (BeginRequest). A result other than
  // CURLE_OK means it was not sent and is not part of the set.
  CURLcode Start(CHttpTransfer& transfer);

  // Gives up a transfer of the set: it ends without a result.
  void Cancel(CHttpTransfer& transfer);

  struct Finished {
    CHttpTransfer* transfer;
    CURLcode result;  // as Perform returns it
  };
  // Moves the set's transfers on for at most `wait`, returning as soon as
  // any has ended: those, no longer part of the set. Empty when none ended
  // in that time, or when the set is empty.
  std::vector<Finished> Drive(std::chrono::milliseconds wait);

  bool Empty() const { return running_.empty(); }

 private:
  CURLM* multi_;
  std::vector<CHttpTransfer*> running_;
};
