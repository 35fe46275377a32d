#include "net/http_transfer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "job/progress.h"
#include "job/update_job.h"
#include "platform/system_proxy.h"
#include "seams/seams.h"
#include "text/utf.h"

CHttpTransfer* g_logTransfer = nullptr;

namespace {

constexpr const char* kUserAgent = "jov-updater/1.0";

// A stalled server must not hold the tool for ever; a slow link must still
// be able to deliver a large file, so there is no overall limit.
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kLowSpeedTimeSeconds = 60;
constexpr long kReceiveBufferBytes = 256 * 1024;

void InitialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace

CHttpTransfer::CHttpTransfer() {
  InitialiseCurlOnce();
  handle = curl_easy_init();
  if (handle == nullptr) return;
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CHttpTransfer::OnWrite);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");  // cookies in memory only
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  long connectTimeoutSeconds = kConnectTimeoutSeconds;
  long lowSpeedTimeSeconds = kLowSpeedTimeSeconds;
  seams::StallLimitsOverride(&connectTimeoutSeconds, &lowSpeedTimeSeconds);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, lowSpeedTimeSeconds);
  // Larger pieces of a reply: a download written to the card as it
  // arrives makes one write and one digest step per piece.
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
#ifdef _WIN32
  // Company networks often cannot reach the certificates' revocation
  // servers: a revoked certificate is still refused, an unanswered check
  // no longer fails the connection.
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
}

CHttpTransfer::~CHttpTransfer() {
  EndRequest();
  if (handle != nullptr) curl_easy_cleanup(handle);
  std::free(response);
  std::free(spareBlock_);
}

void CHttpTransfer::AddParameter(std::u16string_view text) {
  if (!params.empty()) params += u'&';
  params += text;
}

int CHttpTransfer::AddFormPart(const char* name, FormPartKind kind, const char* value) {
  CHttpTransfer* target = g_logTransfer;
  if (target == nullptr) return kFormNoTransfer;
  target->formParts_.push_back({name, kind, value});
  return kFormPartAdded;
}

bool CHttpTransfer::AddHeader(std::string line) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string::npos) return false;
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  headerLines_.push_back(std::move(line));
  return true;
}

void CHttpTransfer::SetUrl(std::u16string_view url) {
  const std::string utf8 = Utf16ToUtf8(url);
  SetUrlUtf8(utf8.c_str());
}

void CHttpTransfer::SetUrlUtf8(const char* url) {
  const std::size_t length = std::strlen(url);
  // A cut URL would reach another address: refuse it at Perform instead.
  urlTooLong_ = length >= kUrlBufferSize;
  if (urlTooLong_) {
    urlBuffer_[0] = '\0';
  } else {
    std::memcpy(urlBuffer_, url, length + 1);
  }
  curl_easy_setopt(handle, CURLOPT_URL, urlBuffer_);
}

namespace {

// The multipart form of `parts` on `handle`; a file part's content type is
// libcurl's choice from its file name, as the server expects it.
CURLcode BuildForm(CURL* handle, const auto& parts, curl_mime** form) {
  *form = curl_mime_init(handle);
  if (*form == nullptr) return CURLE_OUT_OF_MEMORY;
  for (const auto& part : parts) {
    curl_mimepart* added = curl_mime_addpart(*form);
    if (added == nullptr) return CURLE_OUT_OF_MEMORY;
    CURLcode result = curl_mime_name(added, part.name.c_str());
    if (result != CURLE_OK) return result;
    result = part.kind == FormPartKind::kFile ? curl_mime_filedata(added, part.value.c_str())
                                              : curl_mime_data(added, part.value.c_str(), CURL_ZERO_TERMINATED);
    if (result != CURLE_OK) return result;
  }
  return CURLE_OK;
}

// `lines` as the list libcurl sends; nullptr with CURLE_OK when there are none.
CURLcode BuildHeaders(const std::vector<std::string>& lines, curl_slist** list) {
  *list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(*list, line.c_str());
    if (grown == nullptr) return CURLE_OUT_OF_MEMORY;  // *list is kept, for the caller to free
    *list = grown;
  }
  return CURLE_OK;
}

}  // namespace

CURLcode CHttpTransfer::Perform() {
  CURLcode result = BeginRequest();
  if (result == CURLE_OK) result = curl_easy_perform(handle);
  EndRequest();
  return result;
}

CURLcode CHttpTransfer::BeginRequest() {
  CURLcode result = CURLE_OK;
  formSent_ = !formParts_.empty();

  if (handle == nullptr) {
    result = CURLE_BAD_FUNCTION_ARGUMENT;
  } else if (urlTooLong_) {
    result = CURLE_URL_MALFORMAT;
  } else if (!params.empty()) {
    const std::string body = Utf16ToUtf8(params);
    if (body.size() >= kPostBufferSize) {
      result = CURLE_BAD_FUNCTION_ARGUMENT;  // never send a cut request
    } else {
      std::memcpy(postBuffer_, body.c_str(), body.size() + 1);
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, postBuffer_);
    }
  } else if (formSent_) {
    result = BuildForm(handle, formParts_, &form_);
    if (result == CURLE_OK) curl_easy_setopt(handle, CURLOPT_MIMEPOST, form_);
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }

  if (result == CURLE_OK) {
    result = BuildHeaders(headerLines_, &headers_);
    if (result == CURLE_OK && headers_ != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers_);
  }

  // The proxy the system names for this address; "" connects directly.
  if (result == CURLE_OK) {
    if (const std::optional<std::string> proxy = platform::SystemProxyFor(urlBuffer_)) {
      curl_easy_setopt(handle, CURLOPT_PROXY, proxy->c_str());
    }
  }

  ResetResponse();
  return result;
}

void CHttpTransfer::EndRequest() {
  // The added fields belong to this request alone; the handle forgets the
  // list before it is freed.
  if (headers_ != nullptr) {
    if (handle != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_slist_free_all(headers_);
    headers_ = nullptr;
  }
  headerLines_.clear();

  if (formSent_) {
    // The form is sent once, whatever the outcome. Detach it from the
    // handle before it is freed.
    if (handle != nullptr) curl_easy_setopt(handle, CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
    curl_mime_free(form_);
    form_ = nullptr;
    formParts_.clear();
    formSent_ = false;
  }
}

bool CHttpTransfer::CopyCookiesFrom(const CHttpTransfer& other) {
  if (handle == nullptr || other.handle == nullptr) return false;
  curl_slist* cookies = nullptr;
  if (curl_easy_getinfo(other.handle, CURLINFO_COOKIELIST, &cookies) != CURLE_OK) return false;
  bool copied = true;
  for (const curl_slist* line = cookies; line != nullptr; line = line->next) {
    copied = curl_easy_setopt(handle, CURLOPT_COOKIELIST, line->data) == CURLE_OK && copied;
  }
  curl_slist_free_all(cookies);
  return copied;
}

void CHttpTransfer::ResetResponse() {
  if (response != nullptr && responseCapacity_ > spareCapacity_) {
    std::free(spareBlock_);
    spareBlock_ = response;
    spareCapacity_ = responseCapacity_;
  } else {
    std::free(response);
  }
  response = nullptr;
  responseLength = 0;
  responseCapacity_ = 0;
}

void CHttpTransfer::EnableProgress() {
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &CHttpTransfer::OnProgress);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

void CHttpTransfer::SetProgressRecord(const void* record) {
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, record);
}

void CHttpTransfer::SetBodySink(std::function<bool(const char* data, std::size_t size)> sink) {
  bodySink_ = std::move(sink);
}

std::string CHttpTransfer::ReplyHeader(const char* name) const {
  curl_header* header = nullptr;
  // -1: the last request of a transfer that followed redirects.
  if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr) return {};
  return header->value;
}

long CHttpTransfer::ResponseStatus() const {
  long status = 0;
  if (handle != nullptr) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::size_t CHttpTransfer::OnWrite(char* data, std::size_t size, std::size_t count, void* target) {
  auto* self = static_cast<CHttpTransfer*>(target);
  const std::size_t n = size * count;
  if (n == 0) return 0;
  if (self->bodySink_) return self->bodySink_(data, n) ? n : 0;
  const std::size_t held = static_cast<std::size_t>(self->responseLength);
  // The length must stay a 32-bit count; a larger reply ends the transfer.
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - held) return 0;
  const std::size_t needed = held + n + 1;
  if (self->response == nullptr && self->spareBlock_ != nullptr) {
    self->response = self->spareBlock_;
    self->responseCapacity_ = self->spareCapacity_;
    self->spareBlock_ = nullptr;
    self->spareCapacity_ = 0;
  }
  if (needed > self->responseCapacity_) {
    // Grow geometrically so that a large reply is not copied once per chunk.
    std::size_t capacity = self->responseCapacity_ < 4096 ? 4096 : self->responseCapacity_;
    while (capacity < needed) capacity *= 2;
    char* grown = static_cast<char*>(std::realloc(self->response, capacity));
    if (grown == nullptr) {
      capacity = needed;
      grown = static_cast<char*>(std::realloc(self->response, capacity));
      if (grown == nullptr) return 0;  // the old block stays intact; the transfer fails
    }
    self->response = grown;
    self->responseCapacity_ = capacity;
  }
  std::memcpy(self->response + held, data, n);
  self->responseLength = static_cast<std::int32_t>(held + n);
  self->response[held + n] = '\0';
  return n;
}

int CHttpTransfer::OnProgress(void* clientData, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t,
                              curl_off_t) {
  const auto toKiB = [](curl_off_t bytes) {
    if (bytes < 0) return std::int32_t{0};
    if (bytes >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max() / 1024;
    return static_cast<std::int32_t>(bytes / 1024);
  };
  PostProgressCounters(static_cast<const UpdateJob*>(clientData), toKiB(downloadNow), toKiB(downloadTotal));
  return 0;
}
