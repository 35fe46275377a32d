#include "server/http/http_front.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "server/common/metrics.h"
#include "server/common/request_log.h"
#include "server/common/percent_encoding.h"
#include "server/http/client_address.h"
#include "server/http/form_fields.h"
#include "server/http/request_framing.h"
#include "server/http/request_router.h"
#include "server/server_settings.h"
#include "server/storage/deadline.h"

namespace jov_server {

namespace {

// Memory of one connection: its read buffer, the request head, the reply
// head. A head that does not fit is refused by the library (431).
constexpr std::size_t kConnectionMemory = 32 * 1024;
constexpr std::size_t kStreamBlock = 32 * 1024;
constexpr std::size_t kPostBuffer = 16 * 1024;
// Password checks waiting for a thread; more are answered "busy".
constexpr std::size_t kMaxWaitingChecks = 256;
// Threads for the requests that use the database, and how many may wait
// for one; more are answered "busy".
constexpr std::size_t kDatabaseThreads = 32;
constexpr std::size_t kMaxWaitingDatabaseJobs = 1024;
// Threads that make the pieces of streamed replies (exports, archives):
// few, so that however many stream at once, they never take the threads
// of the update checks. Each stream waits for at most one piece at a
// time, and the routes bound how many stream at once.
constexpr std::size_t kStreamThreads = 4;
constexpr std::size_t kMaxWaitingPieces = 256;

// A streamed reply: bytes before the file, then a part of the file.
struct StreamSource {
  std::string prefix;
  std::shared_ptr<OpenFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

ssize_t ReadStream(void* cls, std::uint64_t position, char* buffer, std::size_t max) {
  const auto* source = static_cast<const StreamSource*>(cls);
  if (position < source->prefix.size()) {
    const std::size_t count = std::min<std::size_t>(max, source->prefix.size() - position);
    std::memcpy(buffer, source->prefix.data() + position, count);
    return static_cast<ssize_t>(count);
  }
  const std::uint64_t at = position - source->prefix.size();
  if (at >= source->length) return MHD_CONTENT_READER_END_OF_STREAM;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max, source->length - at));
  const ssize_t got = pread(source->file->fd, buffer, want, static_cast<off_t>(source->offset + at));
  // A file that shrank or failed: break the transfer rather than deliver a
  // short file as if it were whole.
  if (got <= 0) return MHD_CONTENT_READER_END_WITH_ERROR;
  return got;
}

void FreeStream(void* cls) { delete static_cast<StreamSource*>(cls); }

// A reply made while it is sent: the piece made and not yet all sent, and
// the body that makes the next one on the stream threads.
struct StreamedSource {
  std::shared_ptr<StreamedBody> body;
  MHD_Connection* connection = nullptr;
  JobPool* pool = nullptr;
  std::mutex mutex;
  std::string piece;
  std::size_t sent = 0;
  bool last = false;    // `piece` ends the body
  bool failed = false;  // the body cannot be completed
};

// The next piece is made off the network thread: the connection waits,
// suspended, holding no thread, and is resumed once it is there.
void MakeNextPiece(const std::shared_ptr<StreamedSource>& source) {
  std::shared_ptr<StreamedSource> kept = source;
  MHD_suspend_connection(source->connection);
  const bool queued = source->pool->Submit([kept](JobPool::Start start) {
    std::string piece;
    bool last = false;
    bool made = false;
    if (start == JobPool::Start::kRun) {
      // Each piece may wait for the database as long as a request may.
      DatabaseBudget::Clock::duration left = DatabaseBudget::kPerRequest;
      const DatabaseBudget budget(left);
      made = kept->body->Next(piece, last);
    }
    {
      std::lock_guard lock(kept->mutex);
      kept->piece = std::move(piece);
      kept->sent = 0;
      kept->last = last;
      kept->failed = !made;
    }
    MHD_resume_connection(kept->connection);
  });
  if (!queued) {
    std::lock_guard lock(source->mutex);
    source->failed = true;
  }
  if (!queued) MHD_resume_connection(source->connection);
}

ssize_t ReadStreamed(void* cls, std::uint64_t, char* buffer, std::size_t max) {
  const auto& source = *static_cast<std::shared_ptr<StreamedSource>*>(cls);
  {
    std::lock_guard lock(source->mutex);
    if (source->sent < source->piece.size()) {
      const std::size_t count = std::min(max, source->piece.size() - source->sent);
      std::memcpy(buffer, source->piece.data() + source->sent, count);
      source->sent += count;
      return static_cast<ssize_t>(count);
    }
    // Broken off: a chunked reply without its last chunk, which no client
    // takes for the whole body.
    if (source->failed) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (source->last) return MHD_CONTENT_READER_END_OF_STREAM;
  }
  MakeNextPiece(source);
  return 0;
}

void FreeStreamed(void* cls) { delete static_cast<std::shared_ptr<StreamedSource>*>(cls); }

// A HEAD request's streamed reply: its head says what a GET would get, and
// nothing of its body is ever made.
ssize_t ReadNothing(void*, std::uint64_t, char*, std::size_t) { return MHD_CONTENT_READER_END_WITH_ERROR; }

void ReleaseSharedBody(void* cls) { delete static_cast<std::shared_ptr<const std::string>*>(cls); }

MHD_Response* ResponseOf(const HttpReply& reply, bool head, MHD_Connection* connection, JobPool& streams) {
  if (reply.stream && head) {
    return MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, &ReadNothing, nullptr, nullptr);
  }
  if (reply.stream) {
    auto* source = new std::shared_ptr<StreamedSource>(std::make_shared<StreamedSource>());
    (*source)->body = reply.stream;
    (*source)->connection = connection;
    (*source)->pool = &streams;
    (*source)->piece = reply.body;
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, &ReadStreamed, source, &FreeStreamed);
    if (response == nullptr) delete source;
    return response;
  }
  if (reply.sharedBody && !reply.file) {
    // The response holds a reference until the library is done with it.
    auto* kept = new std::shared_ptr<const std::string>(reply.sharedBody);
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        (*kept)->size(), const_cast<char*>((*kept)->data()), &ReleaseSharedBody, kept);
    if (response == nullptr) delete kept;
    return response;
  }
  if (!reply.file) {
    return MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                           MHD_RESPMEM_MUST_COPY);
  }
  if (reply.body.empty()) {
    // Sent by the kernel straight from the file.
    const int fd = dup(reply.file->fd);
    if (fd < 0) return nullptr;
    MHD_Response* response = MHD_create_response_from_fd_at_offset64(reply.fileLength, fd, reply.fileOffset);
    if (response == nullptr) close(fd);
    return response;
  }
  auto* source = new StreamSource{reply.body, reply.file, reply.fileOffset, reply.fileLength};
  MHD_Response* response =
      MHD_create_response_from_callback(reply.Size(), kStreamBlock, &ReadStream, source, &FreeStream);
  if (response == nullptr) delete source;
  return response;
}

std::string PeerOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "-";
  char text[INET6_ADDRSTRLEN] = "-";
  const sockaddr* address = info->client_addr;
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

ConnectionWatch* WatchOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info == nullptr ? nullptr : static_cast<ConnectionWatch*>(info->socket_context);
}

// One request on its way through the front.
struct Exchange {
  HttpFront* front = nullptr;
  JobPool* streams = nullptr;
  RequestRouter* router = nullptr;
  ServerMetrics* metrics = nullptr;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  const ServerSettings* settings = nullptr;
  MHD_Connection* connection = nullptr;
  ConnectionWatch* watch = nullptr;
  RouteTraits traits;
  HttpRequest request;
  std::uint64_t bodyLimit = 0;
  std::uint64_t bodyRead = 0;
  std::string body;
  std::unique_ptr<FormReceiver> upload;
  MHD_PostProcessor* post = nullptr;
  bool formRead = true;
  // A streamed form's receiver is made on a database thread; the body is
  // read once it is there.
  bool formOpened = false;
  bool answered = false;
  // How long the request may still wait for the database, in all.
  std::chrono::steady_clock::duration databaseTimeLeft = DatabaseBudget::kPerRequest;
  // The reply a job left for the library's thread to send.
  std::optional<HttpReply> ready;

  ~Exchange() {
    if (post != nullptr) MHD_destroy_post_processor(post);
  }
};

void Answer(Exchange& exchange, const HttpReply& reply) {
  exchange.answered = true;
  if (exchange.watch != nullptr) exchange.watch->Busy();
  MHD_Response* response =
      ResponseOf(reply, exchange.request.method == "HEAD", exchange.connection, *exchange.streams);
  if (response == nullptr) {
    LogMessage("cannot make a reply");
    return;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
  for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  if (reply.close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_queue_response(exchange.connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  const HttpRequest& request = exchange.request;
  LogRequest(request.peer, request.method, request.path, reply.status, reply.Size(), reply.note);
  exchange.metrics->Request(exchange.traits.metricsRoute, reply.status, std::chrono::steady_clock::now() - exchange.began);
}

// A refusal before the body: the body stays unread, so the connection ends.
void Refuse(Exchange& exchange, int status, const std::string& why) {
  HttpReply reply = TextReply(status, why, why);
  reply.close = true;
  Answer(exchange, reply);
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<HeaderList*>(cls)->emplace_back(key, value == nullptr ? "" : value);
  return MHD_YES;
}

MHD_Result CollectQuery(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<HttpRequest*>(cls)->params.emplace_back(PercentDecoded(key, true),
                                                       PercentDecoded(value == nullptr ? "" : value, true));
  return MHD_YES;
}

MHD_Result OnUploadPart(void* cls, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                        const char* data, std::uint64_t offset, std::size_t size) {
  static_cast<Exchange*>(cls)->upload->PartData(key == nullptr ? "" : key, offset, data, size);
  return MHD_YES;
}

struct Pools {
  JobPool* database;
  JobPool* passwords;
  JobPool* streams;
};

HttpReply Busy(const char* note) {
  HttpReply reply = TextReply(503, "the server is busy; try again in a minute", note);
  reply.headers.emplace_back("Retry-After", "60");
  // The body may still be on its way: the connection ends with the reply.
  reply.close = true;
  return reply;
}

// Runs on a pool's thread; leaves its reply (if any) in the exchange.
// False when it handed the exchange on to another job, which resumes it.
using ExchangeJob = std::function<bool(Exchange&)>;

// Suspends the connection and runs `work` on `pool`. The job resumes the
// connection; the library then calls the request handler again, which
// sends the reply left. A full queue or a stopping server is answered at
// once.
void RunOff(Exchange& exchange, JobPool& pool, ExchangeJob work, const char* busyNote = "server busy") {
  // Suspended before the job can resume it.
  MHD_suspend_connection(exchange.connection);
  Exchange* pending = &exchange;
  const bool queued = pool.Submit([pending, busyNote, work = std::move(work)](JobPool::Start start) {
    if (start == JobPool::Start::kStopping) {
      pending->ready = TextReply(503, "the server is stopping", "stopping");
      pending->ready->close = true;
    } else if (start == JobPool::Start::kLate) {
      pending->ready = Busy(busyNote);
    } else {
      const DatabaseBudget budget(pending->databaseTimeLeft);
      if (!work(*pending)) return;  // no longer this job's
    }
    MHD_resume_connection(pending->connection);
  });
  if (!queued) {
    exchange.ready = Busy(busyNote);
    MHD_resume_connection(exchange.connection);
  }
}

// The head is complete: check it and get ready for the body.
void BeginExchange(Exchange& exchange, const char* url, const char* method, Pools pools) {
  HttpRequest& request = exchange.request;
  request.method = method;
  request.path = url;
  request.peer = PeerOf(exchange.connection);
  MHD_get_connection_values(exchange.connection, MHD_HEADER_KIND, &CollectHeader, &request.headers);
  MHD_get_connection_values(exchange.connection, MHD_GET_ARGUMENT_KIND, &CollectQuery, &request);
  request.overTls = CameOverTls(request.peer, request.Header("X-Forwarded-Proto"), exchange.settings->trustedProxies);
  request.peer = ClientAddress(request.peer, request.Header("X-Real-IP"), exchange.settings->trustedProxies);
  if (exchange.watch != nullptr) exchange.watch->BodyStarted();

  exchange.traits = exchange.router->TraitsOf(request);
  exchange.bodyLimit = exchange.traits.bodyLimit;
  const FramingVerdict verdict = CheckFraming(request.headers, exchange.bodyLimit);
  if (!exchange.traits.exists) return Refuse(exchange, 404, "not found");
  if (!exchange.traits.methodFits) return Refuse(exchange, 405, "method not allowed");
  if (verdict.status != 0) return Refuse(exchange, verdict.status, verdict.why);

  if (exchange.traits.streamsForm) {
    // The receiver looks up the session: on a database thread. Its
    // refusal, if any, is sent once the connection resumes.
    RunOff(exchange, *pools.database, [](Exchange& pending) {
      pending.upload = pending.router->ReceiveForm(pending.request);
      return true;
    });
  }
}

// The form's receiver is there: its refusal, or ready for the body.
void OpenForm(Exchange& exchange) {
  exchange.formOpened = true;
  if (!exchange.upload) return;  // refused busy or stopping: already answered
  if (exchange.upload->Refusal()) {
    HttpReply reply = *exchange.upload->Refusal();
    reply.close = true;
    return Answer(exchange, reply);
  }
  exchange.post = MHD_create_post_processor(exchange.connection, kPostBuffer, &OnUploadPart, &exchange);
  if (exchange.post == nullptr) Refuse(exchange, 400, "the upload form cannot be read");
}

// A piece of the body; false ends the connection.
bool TakeBody(Exchange& exchange, const char* data, std::size_t size) {
  exchange.bodyRead += size;
  if (exchange.watch != nullptr) exchange.watch->BodyBytes(size);
  // A chunked body has no length up front: it is cut off at the limit.
  if (exchange.bodyRead > exchange.bodyLimit) return false;
  if (exchange.post != nullptr) {
    if (exchange.formRead && MHD_post_process(exchange.post, data, size) != MHD_YES) exchange.formRead = false;
  } else {
    exchange.body.append(data, size);
  }
  return true;
}

// The whole request is in: answer it, or hand it to the database's or the
// password threads.
void FinishExchange(Exchange& exchange, Pools pools) {
  if (exchange.watch != nullptr) exchange.watch->Busy();
  if (exchange.upload) {
    if (exchange.post != nullptr) {
      if (MHD_destroy_post_processor(exchange.post) != MHD_YES) exchange.formRead = false;
      exchange.post = nullptr;
    }
    // Stored durably and indexed before it is acknowledged.
    return RunOff(exchange, *pools.database, [](Exchange& pending) {
      pending.ready = pending.upload->Finish(pending.formRead);
      return true;
    });
  }
  ParseFormFields(exchange.body, exchange.request.params);
  exchange.body.clear();
  RequestRouter& router = *exchange.router;
  if (exchange.traits.checksPassword) {
    // The throttle is read on a database thread; a login it lets through
    // goes on to the password threads.
    JobPool* passwords = pools.passwords;
    return RunOff(exchange, *pools.database, [passwords](Exchange& pending) {
      if (std::optional<HttpReply> refused = pending.router->RefusedBeforeHash(pending.request)) {
        pending.ready = std::move(*refused);
        return true;
      }
      Exchange* handed = &pending;
      const bool queued = passwords->Submit([handed](JobPool::Start start) {
        const DatabaseBudget budget(handed->databaseTimeLeft);
        handed->ready = start != JobPool::Start::kRun ? TextReply(503, "the server is stopping", "stopping")
                                                      : handed->router->Handle(handed->request);
        MHD_resume_connection(handed->connection);
      });
      if (!queued) pending.ready = Busy("password checks busy");
      return !queued;
    });
  }
  if (exchange.traits.usesDatabase) {
    return RunOff(exchange, *pools.database, [](Exchange& pending) {
      pending.ready = pending.router->Handle(pending.request);
      return true;
    });
  }
  Answer(exchange, router.Handle(exchange.request));
}

struct FrontCallbacks {
  HttpFront* front;
  ServerMetrics* metrics;
  std::atomic<RequestRouter*> router;
  const ServerSettings* settings;
  Pools pools;
  ConnectionWatchdog* watchdog;
};

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char* data, std::size_t* size, void** state) {
  auto* callbacks = static_cast<FrontCallbacks*>(cls);
  auto* exchange = static_cast<Exchange*>(*state);
  if (exchange == nullptr) {
    exchange = new Exchange;
    *state = exchange;
    exchange->front = callbacks->front;
    exchange->streams = callbacks->pools.streams;
    exchange->metrics = callbacks->metrics;
    exchange->router = callbacks->router.load();
    exchange->settings = callbacks->settings;
    exchange->connection = connection;
    exchange->watch = WatchOf(connection);
    BeginExchange(*exchange, url, method, callbacks->pools);
    return MHD_YES;
  }
  if (exchange->answered) {
    *size = 0;  // what is left of a refused request's body
    return MHD_YES;
  }
  if (exchange->ready) {
    Answer(*exchange, *exchange->ready);
    *size = 0;
    return MHD_YES;
  }
  if (exchange->traits.streamsForm && !exchange->formOpened) {
    // The head's call again, after the receiver was made: the body follows.
    OpenForm(*exchange);
    return MHD_YES;
  }
  if (*size > 0) {
    const bool keep = TakeBody(*exchange, data, *size);
    *size = 0;
    if (!keep) {
      LogRequest(exchange->request.peer, exchange->request.method, exchange->request.path, 413, 0,
                 "body over the limit: connection closed");
      exchange->metrics->Request(exchange->traits.metricsRoute, 413, std::chrono::steady_clock::now() - exchange->began);
    }
    return keep ? MHD_YES : MHD_NO;
  }
  FinishExchange(*exchange, callbacks->pools);
  return MHD_YES;
}

void OnCompleted(void*, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
  delete static_cast<Exchange*>(*state);
  *state = nullptr;
  if (ConnectionWatch* watch = WatchOf(connection)) watch->Idle();
}

void OnConnection(void* cls, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code) {
  auto* callbacks = static_cast<FrontCallbacks*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    *socketContext = info == nullptr ? nullptr : callbacks->watchdog->Add(info->connect_fd);
  } else {
    callbacks->watchdog->Remove(static_cast<ConnectionWatch*>(*socketContext));
    *socketContext = nullptr;
  }
}

void* OnRequestLine(void*, const char*, MHD_Connection* connection) {
  if (ConnectionWatch* watch = WatchOf(connection)) watch->HeadStarted();
  return nullptr;
}

// Paths stay as sent: the routes compare them encoded, and the file
// downloads decode their name themselves.
std::size_t KeepEncoded(void*, MHD_Connection*, char* text) { return std::strlen(text); }

void OnLibraryMessage(void*, const char* format, va_list args) {
  if (!RequestLoggingOn()) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string message = text;
  while (!message.empty() && message.back() == '\n') message.pop_back();
  LogMessage(message);
}

}  // namespace

HttpFront::HttpFront(const ServerSettings& settings, RequestRouter& router, ServerMetrics& metrics)
    : settings_(settings), router_(&router), metrics_(metrics) {}

HttpFront::~HttpFront() { Stop(); }

bool HttpFront::Start(int listenFd, std::string& error) {
  const ServerSettings& settings = settings_;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // The network threads also read the files they send and write (and sync)
  // the logs they receive: a few more than cores, so that one waiting for
  // the disk does not hold up every connection it serves.
  const unsigned networkThreads = std::max(4u, 2 * cores);
  watchdog_ = std::make_unique<ConnectionWatchdog>(settings);
  // A login waits for the database too: as many threads as the database's
  // work has; the hashes themselves run on no more than the cores at once.
  passwords_ = std::make_unique<JobPool>(kDatabaseThreads, kMaxWaitingChecks, std::chrono::milliseconds(0),
                                         &metrics_.PasswordPool());
  // They mostly wait for the database rather than work, each at most its
  // deadline; a request that waited that long for a thread is answered
  // busy, so that none waits much longer than the deadline whatever the
  // queue.
  databaseJobs_ = std::make_unique<JobPool>(kDatabaseThreads, kMaxWaitingDatabaseJobs,
                                            std::chrono::duration_cast<std::chrono::milliseconds>(kDatabaseDeadline),
                                            &metrics_.DatabasePool());
  streams_ = std::make_unique<JobPool>(kStreamThreads, kMaxWaitingPieces, std::chrono::milliseconds(0),
                                       &metrics_.StreamPool());
  auto* callbacks = new FrontCallbacks{this, &metrics_, router_, &settings_,
                                       Pools{databaseJobs_.get(), passwords_.get(), streams_.get()}, watchdog_.get()};
  callbacks_ = std::shared_ptr<FrontCallbacks>(callbacks);

  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (listenFd < 0) flags |= MHD_USE_NO_LISTEN_SOCKET;
  // The listening socket, when there is one.
  MHD_OptionItem listening[] = {{MHD_OPTION_LISTEN_SOCKET, listenFd, nullptr}, {MHD_OPTION_END, 0, nullptr}};
  if (listenFd < 0) listening[0] = listening[1];
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &OnRequest, callbacks,
      // First, so that every message of the library goes through it.
      MHD_OPTION_EXTERNAL_LOGGER, &OnLibraryMessage, callbacks, MHD_OPTION_ARRAY, listening,
      MHD_OPTION_THREAD_POOL_SIZE, networkThreads,
      MHD_OPTION_CONNECTION_LIMIT, settings.maxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      settings.maxConnectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(settings.stallTime.count()), MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, callbacks, MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, callbacks,
      MHD_OPTION_URI_LOG_CALLBACK, &OnRequestLine, callbacks, MHD_OPTION_UNESCAPE_CALLBACK, &KeepEncoded, callbacks,
      MHD_OPTION_END);
  if (daemon_ == nullptr) {
    error = "the HTTP service cannot start";
    if (listenFd >= 0) close(listenFd);
    return false;
  }
  return true;
}

void HttpFront::Stop() {
  if (daemon_ == nullptr) return;
  // Every suspended connection is resumed by its job before the library
  // may close them all. A database job may hand a login on to the password
  // threads: they stop last.
  databaseJobs_->Shutdown();
  passwords_->Shutdown();
  // A stream waiting for its next piece is resumed (broken off) too; from
  // now on a stream that needs one is broken off at once.
  streams_->Shutdown();
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  watchdog_.reset();
}

void HttpFront::SetRouter(RequestRouter& router) {
  router_ = &router;
  if (callbacks_) static_cast<FrontCallbacks*>(callbacks_.get())->router.store(&router);
}

bool HttpFront::AddConnection(int fd, const char* peer) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, peer, &address.sin_addr);
  return daemon_ != nullptr &&
         MHD_add_connection(daemon_, fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == MHD_YES;
}

}  // namespace jov_server
