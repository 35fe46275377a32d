// Sessions tie the requests after an update check to its login and to the
// list it was sent: the session id travels in an HttpOnly cookie; a
// session ends with the end request, after an idle time, after an absolute
// lifetime, and when its account is removed or its password changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/catalog.h"

namespace jov_server {

inline constexpr const char* kSessionCookie = "JOVSESSION";

using EntryList = std::vector<CatalogEntry>;

struct SessionView {
  std::string serial;
  // The account's password hash at login: a session whose account no
  // longer has it is over.
  std::string accountStamp;
  std::shared_ptr<const EntryList> list;
  // The folder value last announced, "" for the device's log folder itself;
  // none after a refused announcement, so that the files that follow are
  // refused too instead of landing in the wrong folder.
  std::optional<std::string> logFolder = std::string();
};

class SessionStore {
 public:
  using Clock = std::chrono::steady_clock;

  SessionStore(std::chrono::seconds idleLimit, std::chrono::seconds lifetime, std::size_t maxSessions = 10000,
               std::size_t maxPerSerial = 16);

  // A new session with a random id of 256 bits, returned as 64 hex digits.
  // A serial that has its most sessions already loses its oldest one, so
  // that one account cannot push other devices out of the table.
  std::string Create(std::string serial, std::string accountStamp, std::shared_ptr<const EntryList> list);

  // The live session with this id, its idle time restarted; none when the
  // id is unknown or the session has been idle too long.
  std::optional<SessionView> Touch(std::string_view id);

  void SetLogFolder(std::string_view id, std::optional<std::string> folder);
  void End(std::string_view id);
  std::size_t Count();

  // The session id in a Cookie header, or empty.
  static std::string IdFromCookieHeader(std::string_view header);

  // Moves the clock of idle tests forward.
  void AdvanceClockForTesting(std::chrono::seconds by);

 private:
  struct Session {
    SessionView view;
    Clock::time_point created;
    Clock::time_point lastUse;
  };

  Clock::time_point Now() const { return Clock::now() + skew_; }
  bool Expired(const Session& session, Clock::time_point now) const;
  void DropExpired(Clock::time_point now);

  std::chrono::seconds idleLimit_;
  std::chrono::seconds lifetime_;
  std::size_t maxSessions_;
  std::size_t maxPerSerial_;
  Clock::duration skew_{};
  std::mutex mutex_;
  std::map<std::string, Session, std::less<>> sessions_;
};

}  // namespace jov_server
