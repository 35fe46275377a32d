/*
 * Keeps the login sessions in a map in memory, with one mutex around every access to it. No timer
 * clears the map: expired sessions go when a session is created or counted, or when the expired
 * one is itself touched. Expired and DropExpired take no lock, so their callers must hold the
 * mutex already.
 */
#include "server/sessions.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "server/file_digest.h"

namespace jov_server {

SessionStore::SessionStore(std::chrono::seconds idleLimit, std::chrono::seconds lifetime, std::size_t maxSessions,
                           std::size_t maxPerSerial)
    : idleLimit_(idleLimit),
      lifetime_(lifetime),
      maxSessions_(std::max<std::size_t>(maxSessions, 1)),
      maxPerSerial_(std::max<std::size_t>(maxPerSerial, 1)) {
  if (sodium_init() < 0) std::abort();  // no safe source of session ids
}

std::string SessionStore::Create(std::string serial, std::string accountStamp, std::shared_ptr<const EntryList> list) {
  std::uint8_t random[32];
  randombytes_buf(random, sizeof random);
  std::string id = HexOf(random, sizeof random);

  std::lock_guard lock(mutex_);
  const Clock::time_point now = Now();
  // Expired sessions go first, so that they neither count toward the limits nor cost a live
  // session its place.
  DropExpired(now);
  std::size_t ofSerial = 0;
  auto oldestOfSerial = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.view.serial != serial) continue;
    ++ofSerial;
    // Age here is the time since login, not since last use: with a limit of 16, the seventeenth
    // login ends the earliest one.
    if (oldestOfSerial == sessions_.end() || it->second.created < oldestOfSerial->second.created) oldestOfSerial = it;
  }
  // The limit is at least one, so reaching it means the loop has found a session to erase.
  if (ofSerial >= maxPerSerial_) sessions_.erase(oldestOfSerial);
  if (sessions_.size() >= maxSessions_) {
    // Full of live sessions: the one idle longest makes room.
    const auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.lastUse < b.second.lastUse;
    });
    sessions_.erase(oldest);
  }
  sessions_[id] = Session{SessionView{std::move(serial), std::move(accountStamp), std::move(list)}, now, now};
  return id;
}

// Returns a copy, which stays usable after the lock is released; its shared pointer keeps the list
// alive even if the session ends meanwhile.
std::optional<SessionView> SessionStore::Touch(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return std::nullopt;
  const Clock::time_point now = Now();
  if (Expired(found->second, now)) {
    sessions_.erase(found);
    return std::nullopt;
  }
  found->second.lastUse = now;
  return found->second.view;
}

// Does not restart the idle time, and an unknown id is ignored.
void SessionStore::SetLogFolder(std::string_view id, std::optional<std::string> folder) {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(id);
  if (found != sessions_.end()) found->second.view.logFolder = std::move(folder);
}

void SessionStore::End(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(id);
  if (found != sessions_.end()) sessions_.erase(found);
}

std::size_t SessionStore::Count() {
  std::lock_guard lock(mutex_);
  DropExpired(Now());
  return sessions_.size();
}

bool SessionStore::Expired(const Session& session, Clock::time_point now) const {
  // Use moves lastUse but not created, so a busy session still ends after its lifetime. A session
  // idle for exactly the limit is still live.
  return now - session.lastUse > idleLimit_ || now - session.created > lifetime_;
}

void SessionStore::DropExpired(Clock::time_point now) {
  std::erase_if(sessions_, [&](const auto& item) { return Expired(item.second, now); });
}

void SessionStore::AdvanceClockForTesting(std::chrono::seconds by) {
  std::lock_guard lock(mutex_);
  skew_ += by;
}

std::string SessionStore::IdFromCookieHeader(std::string_view header) {
  const std::string_view name = kSessionCookie;
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view item = header.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // The whole name must match up to the equals sign: "a=1; JOVSESSION=ab" gives "ab", while
    // "JOVSESSIONX=ab" gives nothing.
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=') {
      return std::string(item.substr(name.size() + 1));
    }
    start = end + 1;
  }
  return {};
}

}  // namespace jov_server
