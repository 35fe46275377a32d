// CHttpTransfer: the program's only HTTP client. One object is one libcurl
// easy handle with its reply buffer, its parameter text and a pending
// multipart form; one object is one cookie-carrying conversation with the
// server. Perform is synchronous; a TransferSet drives several objects'
// requests at once.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t kUrlBufferSize = 500;
inline constexpr std::size_t kPostBufferSize = 8192;

// What a part of the pending form holds.
enum class FormPartKind {
  kFile,  // the value names a file whose bytes are sent, under its own name
  kText,  // the value is the part's text
};

// AddFormPart's results.
inline constexpr int kFormPartAdded = 0;
inline constexpr int kFormNoTransfer = 1;  // g_logTransfer designates nothing

class CHttpTransfer {
 public:
  CHttpTransfer();
  ~CHttpTransfer();
  CHttpTransfer(const CHttpTransfer&) = delete;
  CHttpTransfer& operator=(const CHttpTransfer&) = delete;

  // Appends `text` to the parameter text, after an "&" unless it is empty.
  // Nothing is escaped: values from outside are encoded by the caller.
  void AddParameter(std::u16string_view text);

  // Adds a part to the pending form of the object g_logTransfer designates:
  // a file (value: its path; the part carries its name and a content type
  // chosen from that name) or a text. Returns kFormPartAdded, or
  // kFormNoTransfer when g_logTransfer designates nothing.
  static int AddFormPart(const char* name, FormPartKind kind, const char* value);

  // Adds the header field `line` ("Name: value") to the next request only:
  // Perform sends it once and forgets it, whatever the outcome, so that it
  // never reaches a later request of the conversation. False, adding
  // nothing, unless the line is printable ASCII with a name before a ":"
  // (a CR or LF would start another field or request).
  bool AddHeader(std::string line);

  void SetUrl(std::u16string_view url);
  void SetUrlUtf8(const char* url);

  // Sends the request: a POST of the parameter text when there is one, else
  // a multipart POST of the pending form, else a GET, with the header
  // fields added since the last request. Blocks until the
  // whole reply is in `response`. Returns libcurl's result, 0 on success;
  // an HTTP error status is no failure.
  CURLcode Perform();

  // Perform in two steps, for a transfer that a TransferSet drives among
  // others: BeginRequest sets the request up as Perform does (a result
  // other than CURLE_OK means it must not be sent); EndRequest, once the
  // transfer ended or was given up, forgets what belonged to that request
  // alone. Every BeginRequest is followed by one EndRequest.
  CURLcode BeginRequest();
  void EndRequest();

  // This conversation takes the cookies `other` holds now, so that its
  // requests belong to the same session. False if any could not be taken.
  bool CopyCookiesFrom(const CHttpTransfer& other);

  void ResetResponse();

  // Progress reports through OnProgress; `record` must begin with the
  // main window's handle (an UpdateJob).
  void EnableProgress();
  void SetProgressRecord(const void* record);

  // While set, the reply body goes to `sink` piece by piece as it arrives,
  // instead of into `response` (which stays empty): a reply of any size
  // then costs no memory. A sink that returns false ends the transfer
  // (CURLE_WRITE_ERROR). An empty function stops it.
  void SetBodySink(std::function<bool(const char* data, std::size_t size)> sink);

  // HTTP status of the last completed reply, 0 when there was none.
  long ResponseStatus() const;

  // The value of the reply's header field `name` (the last reply's, or the
  // one arriving, from the body sink on), "" when it has none.
  std::string ReplyHeader(const char* name) const;

  static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* target);
  static int OnProgress(void* clientData, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t uploadTotal,
                        curl_off_t uploadNow);

  CURL* handle = nullptr;
  char* response = nullptr;         // reply body followed by a NUL, or none
  std::int32_t responseLength = 0;  // body bytes, the NUL not counted
  std::u16string params;            // "name=value" items joined by "&"

 private:
  std::size_t responseCapacity_ = 0;
  // The largest released reply's block, kept for the next reply: memory the
  // program has already touched fills much faster than fresh pages, and an
  // update's downloads then share one block instead of one each.
  char* spareBlock_ = nullptr;
  std::size_t spareCapacity_ = 0;
  char urlBuffer_[kUrlBufferSize] = {};
  char postBuffer_[kPostBufferSize] = {};
  bool urlTooLong_ = false;
  struct FormPart {
    std::string name;
    FormPartKind kind;
    std::string value;
  };
  std::vector<FormPart> formParts_;  // the pending form, built when it is sent
  std::vector<std::string> headerLines_;  // for the next request only
  // What the request under way was given, freed by EndRequest.
  curl_mime* form_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool formSent_ = false;
  std::function<bool(const char*, std::size_t)> bodySink_;
};

// The transfer through which the log upload sends, and on whose pending
// form AddFormPart builds. Set by the update worker before the upload.
extern CHttpTransfer* g_logTransfer;
