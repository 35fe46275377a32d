// One download's reply as it arrives: "BF", then the file's bytes, which
// go straight into a temporary file beside the card's file and into the
// digest, so that memory does not grow with the file. The bytes may come
// in a smaller form (form_decoder.h): a compressed form is decoded into
// the temporary as it arrives, a patch rebuilds the file into the
// temporary (mapped at the listed size) from the card's file (mapped
// read-only). The card's file is replaced only by Install, once the whole
// file has been checked against the list, whatever form it came in.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_map.h"
#include "platform/file_write.h"
#include "platform/sha256_stream.h"
#include "protocol/list_record.h"
#include "update/file_digest.h"
#include "update/form_decoder.h"
#include "update/stale_temporary_sweep.h"

class IncomingFile {
 public:
  // Why the transfer was ended from here.
  // kBadForm: a form that could not be rebuilt (a corrupt frame, a base
  // it was not made for, output past the size, a form not known).
  enum class Stop { kNone, kNoFolder, kNoFile, kNotWritten, kTooLong, kBadForm };

  // `signedSha256`: the SHA-256 the maker signed for the file, checked
  // as the bytes arrive; null when the tool checks no signatures.
  IncomingFile(const UpdateListEntry& entry, std::u16string widePath, std::string cardPath,
               StaleTemporarySweep& sweep, const std::array<std::uint8_t, 32>* signedSha256 = nullptr);

  // The form the reply's bytes come in, known before the first of them.
  void SetForm(FileForm form) { form_ = form; formKnown_ = true; }
  bool FormKnown() const { return formKnown_; }
  FileForm Form() const { return form_; }

  // The transfer's body sink: false ends the transfer (see Stopped).
  bool Take(const char* data, std::size_t size);

  Stop Stopped() const { return stop_; }
  std::uint64_t ReplyBytes() const { return replyBytes_; }
  std::uint64_t ContentBytes() const { return contentBytes_; }
  // Thousandths of the listed size that have arrived.
  std::int32_t ShareReceived() const;
  bool IsFileReply() const;

  // True when what arrived is exactly the listed file: its size and its
  // MD5 are the entry's, and its SHA-256 the signed one when there is one
  // (and a form's frame ended).
  bool MatchesEntry(const UpdateListEntry& entry);
  // After MatchesEntry: the size and MD5 were the list's but the SHA-256
  // was not the signed one (the list and the file were made to agree).
  bool DiffersFromSigned() const { return differsFromSigned_; }

  // The file takes its name on the card.
  bool Install();

 private:
  bool Start();
  // The file's next bytes, written unless they are in the mapping already.
  bool TakeContent(const char* data, std::size_t size, bool write);
  bool TakePatch(const char* data, std::size_t size);
  bool Stopped(Stop why) {
    stop_ = why;
    return false;
  }

  std::uint64_t expectedSize_;
  std::u16string widePath_;
  platform::FileReplacement file_;
  std::string cardPath_;
  StaleTemporarySweep& sweep_;
  RunningDigest digest_;
  const std::array<std::uint8_t, 32>* signedSha256_;
  platform::Sha256Stream sha256_;
  bool differsFromSigned_ = false;
  std::string prefix_;
  std::uint64_t replyBytes_ = 0;
  std::uint64_t contentBytes_ = 0;
  bool started_ = false;
  Stop stop_ = Stop::kNone;
  FileForm form_ = FileForm::kWhole;
  bool formKnown_ = false;
  // A patch's base, the card's file: unmapped before the file takes its
  // name (Windows renames nothing over a mapped file).
  std::optional<platform::ReadOnlyFileMap> base_;
  char* output_ = nullptr;  // a patch's mapped temporary
  std::uint64_t pagesKeptFrom_ = 0;
  std::unique_ptr<FrameDecoder> decoder_;
};
