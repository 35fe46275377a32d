#include "server/handlers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/request_log.h"
#include "server/update_list.h"

namespace jov_server {

namespace {

// The tool reads an address of at most 499 bytes.
constexpr std::size_t kMaxHandedOutAddress = 499;
constexpr std::size_t kStreamChunk = 64 * 1024;

// "I" is all the tool looks at; the rest is for people reading a capture.
constexpr const char* kLoginRefused = "I: login refused";

void ReplyText(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_content(text, "text/plain; charset=utf-8");
}

// A serial number as it may appear in the log: bounded, whatever was sent.
std::string SerialForLog(const std::string& serial) {
  return "serial=" + (serial.size() > 64 ? serial.substr(0, 64) + "..." : serial);
}

std::string SessionIdOf(const httplib::Request& request) {
  return SessionStore::IdFromCookieHeader(request.get_header_value("Cookie"));
}

// The session a request belongs to; answers 403 when it has none.
std::optional<SessionView> RequireSession(ServerContext& context, const httplib::Request& request,
                                          httplib::Response& response, std::string& id) {
  id = SessionIdOf(request);
  std::optional<SessionView> session;
  if (!id.empty()) session = context.sessions.Touch(id);
  if (!session) {
    ReplyText(response, 403, "no session: log in with " + std::string(kPathUpdateCheck) + " first");
    NoteRequest(request, "no session");
  }
  return session;
}

std::string SessionCookie(const std::string& id) {
  return std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict";
}

// An address segment for a file name: unreserved characters stay.
std::string UrlName(const std::string& name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

bool IsHostHeader(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  for (const char c : host) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// The scheme, host and prefix of the addresses handed out.
std::string AddressBase(const ServerContext& context, const httplib::Request& request) {
  if (!context.settings.publicBase.empty()) return context.settings.publicBase;
  const std::string host = request.get_header_value("Host");
  if (IsHostHeader(host)) return "http://" + host;
  return "http://" + request.local_addr + ":" + std::to_string(context.port);
}

bool ParseInt(const std::string& text, long& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) close(fd);
  }
};

// Streams `prefix` and then the open file's `size` bytes, without holding
// the file in memory.
void StreamFile(httplib::Response& response, std::shared_ptr<OpenFile> file, std::uint64_t size, std::string prefix,
                const char* contentType) {
  const std::size_t total = prefix.size() + size;
  response.set_content_provider(
      total, contentType,
      [file, prefix = std::move(prefix)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset < prefix.size()) return sink.write(prefix.data() + offset, prefix.size() - offset);
        std::string buffer(std::min(length, kStreamChunk), '\0');
        const ssize_t got = pread(file->fd, buffer.data(), buffer.size(), static_cast<off_t>(offset - prefix.size()));
        // A file that shrank or failed: break the transfer rather than
        // deliver a short file as if it were whole.
        if (got <= 0) return false;
        return sink.write(buffer.data(), static_cast<std::size_t>(got));
      });
}

// Opens `path` for a download; the file and its size, or none.
std::shared_ptr<OpenFile> OpenForDownload(const std::filesystem::path& path, struct stat& info) {
  auto file = std::make_shared<OpenFile>();
  file->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0 || fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  return file;
}

void HandleUpdateCheck(ServerContext& context, const httplib::Request& request, httplib::Response& response) {
  const std::string serial = request.get_param_value("serial");
  const std::string password = request.get_param_value("pwd");
  std::string note = SerialForLog(serial);
  if (request.get_param_value("notify") == "1") note += " notify";
  if (request.get_param_value("batch") == "1") note += " batch";

  if (!context.accounts.Verify(serial, password)) {
    ReplyText(response, 200, kLoginRefused);
    NoteRequest(request, note + " login refused");
    return;
  }

  long clientVersion = 0;
  const std::string versionText = request.get_param_value("clientversion");
  if (context.settings.client && ParseInt(versionText, clientVersion) &&
      clientVersion < context.settings.clientVersion) {
    const std::string address =
        AddressBase(context, request) + kPathClientFiles + UrlName(context.settings.client->filename().string());
    if (address.size() > kMaxHandedOutAddress) {
      ReplyText(response, 500, "the client's address is too long for the tool");
      NoteRequest(request, note + " client address too long");
      return;
    }
    ReplyText(response, 200, "Client Update: " + address);
    NoteRequest(request, note + " clientversion=" + versionText + " sent the client's address");
    return;
  }

  CatalogScan scan = context.catalog.Scan();
  for (const std::string& problem : scan.problems) LogMessage("not published: " + problem);
  if (scan.entries.empty() || scan.entries.size() > kMaxListEntries) {
    const std::string why = scan.entries.empty() ? "the catalog holds no file to publish"
                                                 : "the catalog holds more files than one list can carry";
    ReplyText(response, 503, why);
    NoteRequest(request, note + " no list: " + why);
    return;
  }
  const std::size_t count = scan.entries.size();
  std::shared_ptr<const EntryList> list = context.SharedList(std::move(scan.entries));
  response.set_content(EncodeUpdateList(*list), "application/octet-stream");
  response.set_header("Set-Cookie", SessionCookie(context.sessions.Create(serial, std::move(list))));
  NoteRequest(request, note + " list of " + std::to_string(count) + " files");
}

void HandleGetFile(ServerContext& context, const httplib::Request& request, httplib::Response& response) {
  std::string id;
  const std::optional<SessionView> session = RequireSession(context, request, response, id);
  if (!session) return;
  const std::string note = SerialForLog(session->serial);

  long index = 0;
  const std::string indexText = request.get_param_value("f");
  if (ParseInt(indexText, index) && index == -1) {
    context.sessions.End(id);
    response.set_header("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    ReplyText(response, 200, "");
    NoteRequest(request, note + " update ended");
    return;
  }
  if (!ParseInt(indexText, index) || index < 0 || static_cast<std::size_t>(index) >= session->list->size()) {
    ReplyText(response, 404, "no entry " + indexText.substr(0, 32) + " in this update's list");
    NoteRequest(request, note + " no such entry");
    return;
  }

  const CatalogEntry& entry = (*session->list)[static_cast<std::size_t>(index)];
  struct stat info {};
  std::shared_ptr<OpenFile> file = OpenForDownload(entry.file, info);
  if (!file) {
    ReplyText(response, 500, "the file cannot be read");
    NoteRequest(request, note + " cannot read " + entry.file.string());
    return;
  }
  const std::int64_t mtimeNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  if (static_cast<std::uint64_t>(info.st_size) != entry.size || mtimeNs != entry.mtimeNs) {
    // Its bytes would not match the size and digest the list promised.
    ReplyText(response, 409, "the file changed since the list was sent; start the update again");
    NoteRequest(request, note + " entry " + indexText + " changed since the list");
    return;
  }
  StreamFile(response, std::move(file), entry.size, "BF", "application/octet-stream");
  NoteRequest(request, note + " entry " + indexText + " " + entry.publishedPath);
}

void HandleLogSetDir(ServerContext& context, const httplib::Request& request, httplib::Response& response) {
  std::string id;
  const std::optional<SessionView> session = RequireSession(context, request, response, id);
  if (!session) return;
  const std::string note = SerialForLog(session->serial);

  const std::string value = request.get_param_value("dir");
  std::string error;
  if (!context.logStore.MakeFolder(session->serial, value, error)) {
    context.sessions.SetLogFolder(id, std::nullopt);
    const bool refused = !LogFolderProblem(value).empty();
    ReplyText(response, refused ? 400 : 500, "folder refused: " + error);
    NoteRequest(request, note + " folder refused: " + error);
    return;
  }
  context.sessions.SetLogFolder(id, value);
  ReplyText(response, 200, "OK");
  NoteRequest(request, note + " folder " + (value.empty() ? "(top)" : value.substr(0, 256)));
}

// Reads and drops the rest of a request's body, so that the connection can
// carry the next request.
void DrainBody(const httplib::Request& request, const httplib::ContentReader& reader) {
  const auto drop = [](const char*, std::size_t) { return true; };
  if (request.is_multipart_form_data()) {
    reader([](const httplib::MultipartFormData&) { return true; }, drop);
  } else {
    reader(drop);
  }
}

// The log upload's form arrives part by part: the "file" part is written
// to disk as it comes, the "name" part (which the tool sends after it) is
// kept; other parts are dropped.
void HandleLogUpload(ServerContext& context, const httplib::Request& request, httplib::Response& response,
                     const httplib::ContentReader& reader) {
  const std::string id = SessionIdOf(request);
  std::optional<SessionView> session;
  if (!id.empty()) session = context.sessions.Touch(id);
  if (!session || !request.is_multipart_form_data() || !session->logFolder) {
    DrainBody(request, reader);
    if (!session) {
      ReplyText(response, 403, "no session: log in with " + std::string(kPathUpdateCheck) + " first");
      NoteRequest(request, "no session");
    } else if (!request.is_multipart_form_data()) {
      ReplyText(response, 400, "expected a multipart form with the parts \"file\" and \"name\"");
      NoteRequest(request, SerialForLog(session->serial) + " not a log upload form");
    } else {
      ReplyText(response, 400, "the folder announced last was refused");
      NoteRequest(request, SerialForLog(session->serial) + " upload refused after a refused folder");
    }
    return;
  }
  const std::string note = SerialForLog(session->serial);

  enum class Part { kOther, kFile, kName };
  Part current = Part::kOther;
  bool fileSeen = false;
  bool nameSeen = false;
  bool tooLarge = false;
  std::string name;
  std::string error;
  IncomingLog log;
  const bool started = log.Begin(context.logStore, session->serial, *session->logFolder, error);

  const bool read = reader(
      [&](const httplib::MultipartFormData& part) {
        current = Part::kOther;
        if (part.name == "file" && !fileSeen) {
          current = Part::kFile;
          fileSeen = true;
        } else if (part.name == "name" && !nameSeen) {
          current = Part::kName;
          nameSeen = true;
        }
        return true;
      },
      [&](const char* data, std::size_t length) {
        if (current == Part::kFile && started && !tooLarge) {
          if (log.Size() + length > context.settings.maxUpload) {
            tooLarge = true;
          } else {
            log.Append(data, length);
          }
        } else if (current == Part::kName && name.size() <= 1024) {
          name.append(data, std::min<std::size_t>(length, 1025 - name.size()));
        }
        return true;  // keep reading: the whole body leaves the connection
      });

  if (!read) {
    // httplib has set 413 when the body was over the payload limit (and
    // dropped it); otherwise the form was malformed and the rest of the
    // body may still be waiting on the connection.
    if (response.status == 413) {
      ReplyText(response, 413, "the log is larger than this server accepts");
      NoteRequest(request, note + " upload too large");
    } else {
      ReplyText(response, 400, "the upload form cannot be read");
      response.set_header("Connection", "close");
      NoteRequest(request, note + " malformed upload form");
    }
    return;
  }
  if (!started) {
    ReplyText(response, 500, "log refused: " + error);
    NoteRequest(request, note + " log refused: " + error);
    return;
  }
  if (!fileSeen || !nameSeen) {
    ReplyText(response, 400, "expected a multipart form with the parts \"file\" and \"name\"");
    NoteRequest(request, note + " not a log upload form");
    return;
  }
  if (tooLarge) {
    ReplyText(response, 413, "the log is larger than this server accepts");
    NoteRequest(request, note + " log too large");
    return;
  }
  if (!log.Finish(name, error)) {
    const bool refused = !LogNameProblem(name).empty();
    ReplyText(response, refused ? 400 : 500, "log refused: " + error);
    NoteRequest(request, note + " log refused: " + error);
    return;
  }
  ReplyText(response, 200, "OK");
  const std::string where = session->logFolder->empty() ? name : *session->logFolder + "/" + name;
  NoteRequest(request, note + " stored " + where.substr(0, 512) + " (" + std::to_string(log.Size()) + " bytes)");
}

void HandleManualQuery(ServerContext& context, const httplib::Request& request, httplib::Response& response) {
  const std::string serial = request.get_param_value("serial");
  const std::string note = SerialForLog(serial);
  if (!context.accounts.Verify(serial, request.get_param_value("pwd"))) {
    ReplyText(response, 200, kLoginRefused);
    NoteRequest(request, note + " login refused");
    return;
  }
  if (!context.settings.manual) {
    ReplyText(response, 404, "no manual is published");
    NoteRequest(request, note + " no manual");
    return;
  }
  const std::string address =
      AddressBase(context, request) + kPathManualFiles + UrlName(context.settings.manual->filename().string());
  if (address.size() > kMaxHandedOutAddress) {
    ReplyText(response, 500, "the manual's address is too long for the tool");
    NoteRequest(request, note + " manual address too long");
    return;
  }
  ReplyText(response, 200, "PDF AT: " + address);
  NoteRequest(request, note + " sent the manual's address");
}

// GET of the newer client or of the manual under the address handed out.
void HandleFileDownload(const std::optional<std::filesystem::path>& configured, const char* contentType,
                        const httplib::Request& request, httplib::Response& response) {
  const std::string requested = request.matches.size() > 1 ? request.matches[1].str() : std::string();
  // httplib hands over the path decoded.
  if (!configured || requested != configured->filename().string()) {
    ReplyText(response, 404, "not found");
    return;
  }
  struct stat info {};
  std::shared_ptr<OpenFile> file = OpenForDownload(*configured, info);
  if (!file) {
    ReplyText(response, 500, "the file cannot be read");
    NoteRequest(request, "cannot read " + configured->string());
    return;
  }
  StreamFile(response, std::move(file), static_cast<std::uint64_t>(info.st_size), "", contentType);
}

// httplib routes are regular expressions; the paths' dots are literal.
std::string Exactly(std::string_view path) {
  std::string pattern;
  for (const char c : path) {
    if (c == '.') pattern += '\\';
    pattern.push_back(c);
  }
  return pattern;
}

}  // namespace

void InstallHandlers(httplib::Server& http, ServerContext& context) {
  ServerContext* c = &context;
  http.Post(Exactly(kPathUpdateCheck), [c](const auto& rq, auto& rs) { HandleUpdateCheck(*c, rq, rs); });
  http.Post(Exactly(kPathGetFile), [c](const auto& rq, auto& rs) { HandleGetFile(*c, rq, rs); });
  http.Post(Exactly(kPathLogSetDir), [c](const auto& rq, auto& rs) { HandleLogSetDir(*c, rq, rs); });
  http.Post(Exactly(kPathLogUpload),
            [c](const httplib::Request& rq, httplib::Response& rs, const httplib::ContentReader& reader) {
              HandleLogUpload(*c, rq, rs, reader);
            });
  http.Post(Exactly(kPathManual), [c](const auto& rq, auto& rs) { HandleManualQuery(*c, rq, rs); });
  http.Get(Exactly(kPathClientFiles) + "([^/]+)", [c](const auto& rq, auto& rs) {
    HandleFileDownload(c->settings.client, "application/octet-stream", rq, rs);
  });
  http.Get(Exactly(kPathManualFiles) + "([^/]+)",
           [c](const auto& rq, auto& rs) { HandleFileDownload(c->settings.manual, "application/pdf", rq, rs); });
}

}  // namespace jov_server
