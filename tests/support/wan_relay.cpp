/*
 * Relays TCP connections while imitating a slow, distant or failing link. One thread accepts
 * clients and opens a matching connection to the target; two pump threads per connection then each
 * carry one direction, holding bytes for the delay and asking that direction's gate when they may
 * go. The gates are shared by all connections, which is what makes them compete for one bandwidth.
 * The two pumps of a connection share a Pair, whose done flag stops both. The destructor first
 * ends accepting, then the pumps.
 */
#include "support/wan_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// Returns -1 when the target cannot be reached. TCP_NODELAY keeps the kernel from holding small
// writes back, which would add delay on top of the configured one.
int ConnectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// A reset rather than an orderly close: what a dropped link looks like.
void Reset(int fd) {
  // The descriptor is shut down but not closed here: the other pump may still be using it, and
  // Pair's destructor closes it once no one holds the pair.
  const linger now{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  shutdown(fd, SHUT_RDWR);
}

}  // namespace

// Owned jointly by pairs_ and the two pump threads. The descriptors and cutThis are set before
// those threads start and do not change afterwards; only done is written while they run, hence
// atomic.
struct WanRelay::Pair {
  int client = -1;
  int server = -1;
  bool cutThis = false;
  std::atomic<bool> done{false};
  ~Pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

// Returns when a piece may go and moves the schedule on by the time it takes. At 1,000,000 bytes
// per second a 4096-byte piece takes 4.096 ms: on an idle link a first caller at time 0 gets -2
// ms, and a second one at the same moment gets 2.096 ms. The lock covers reading and advancing
// nextFree_, so two connections cannot get the same slot.
std::chrono::steady_clock::time_point WanRelay::RateGate::Reserve(std::size_t bytes) {
  const auto now = Clock::now();
  if (bytesPerSecond_ == 0) return now;
  // A piece a thread reserves a little late (it woke late) keeps its
  // place: up to 2 ms of the schedule is not lost to such jitter.
  std::lock_guard lock(mutex_);
  const auto at = std::max(now - std::chrono::milliseconds(2), nextFree_);
  nextFree_ = at + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(bytesPerSecond_)));
  return at;
}

WanRelay::WanRelay(int targetPort, WanLink link, int listenPort)
    : targetPort_(targetPort), link_(link), towardsClient_(link.bytesPerSecond), towardsServer_(link.bytesPerSecond) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(listenPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // With listenPort 0 the kernel picks the port at bind, so getsockname has to read it back.
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listenFd_, 64) == 0 &&
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
  acceptor_ = std::thread([this] { Accept(); });
}

WanRelay::~WanRelay() {
  // Set before the shutdown that wakes accept4, so that the acceptor takes the failure as the end.
  // It is joined before the lists are walked, because it is the thread that adds to them.
  stopping_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  close(listenFd_);
  {
    std::lock_guard lock(mutex_);
    for (const auto& pair : pairs_) {
      pair->done = true;
      // Wakes a pump blocked in poll, recv or send on these sockets, so the joins below need not
      // wait for the peers.
      shutdown(pair->client, SHUT_RDWR);
      shutdown(pair->server, SHUT_RDWR);
    }
  }
  for (std::thread& thread : threads_) thread.join();
}

void WanRelay::Accept() {
  while (!stopping_) {
    const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    const int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto pair = std::make_shared<Pair>();
    pair->client = client;
    pair->server = ConnectTo(targetPort_);
    const int number = accepted_++;
    // Numbers start at 0, so cutConnections = 1 cuts the first connection and lets a retry
    // through.
    pair->cutThis = link_.cutAfterBytes > 0 && (link_.cutConnections < 0 || number < link_.cutConnections);
    // Held to the end of the iteration, covering both pairs_ and threads_. A pair without a server
    // is kept too, so that its client descriptor gets closed with it.
    std::lock_guard lock(mutex_);
    pairs_.push_back(pair);
    if (pair->server < 0) {
      Reset(client);
      continue;
    }
    threads_.emplace_back([this, pair] { Pump(pair, false); });
    threads_.emplace_back([this, pair] { Pump(pair, true); });
  }
}

// One direction: bytes read are held for half the round trip, then sent
// no faster than the rate allows.
void WanRelay::Pump(std::shared_ptr<Pair> pair, bool towardsClient) {
  const int from = towardsClient ? pair->server : pair->client;
  const int to = towardsClient ? pair->client : pair->server;
  // Whole milliseconds: a round trip of 25 ms gives 12 ms each way.
  const auto oneWay = link_.roundTrip / 2;
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  std::deque<Chunk> held;
  bool readerOpen = true;
  std::uint64_t sent = 0;
  RateGate& gate = towardsClient ? towardsClient_ : towardsServer_;
  char buffer[16384];
  while (!pair->done && (readerOpen || !held.empty())) {
    // Wait for bytes to read, or for the first held chunk to be due.
    int wait = 50;
    // Capped at 50 ms so that done is looked at regularly; a chunk already overdue gives 0 rather
    // than a negative wait, which poll would take as no time limit.
    if (!held.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - Clock::now()).count();
      wait = static_cast<int>(std::clamp<long long>(left, 0, 50));
    }
    pollfd readable{from, POLLIN, 0};
    if (readerOpen && poll(&readable, 1, wait) > 0) {
      const ssize_t got = recv(from, buffer, sizeof buffer, 0);
      // End of stream and error both only stop the reading. Chunks already held are still
      // delivered, as the outer loop runs on until the queue is empty.
      if (got <= 0) {
        readerOpen = false;
      } else {
        held.push_back({Clock::now() + oneWay, std::string(buffer, static_cast<std::size_t>(got))});
      }
    } else if (!readerOpen && !held.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    while (!held.empty() && held.front().due <= Clock::now() && !pair->done) {
      std::string& bytes = held.front().bytes;
      // Pieces small enough that connections sharing the link take turns.
      std::size_t piece = std::min<std::size_t>(bytes.size(), 4096);
      std::this_thread::sleep_until(gate.Reserve(piece));
      if (towardsClient && pair->cutThis && sent + piece >= link_.cutAfterBytes) {
        // With cutAfterBytes 10000 and two full pieces sent (8192), the third would reach 12288,
        // so just 1808 bytes go out before the cut. The min keeps the unsigned subtraction from
        // wrapping.
        piece = static_cast<std::size_t>(link_.cutAfterBytes - std::min(sent, link_.cutAfterBytes));
        if (piece > 0) send(to, bytes.data(), piece, MSG_NOSIGNAL);
        ++cut_;
        pair->done = true;
        Reset(pair->client);
        Reset(pair->server);
        return;
      }
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the test program. A short write is normal: only the written bytes are counted and
      // removed, and the rest takes a new slot.
      const ssize_t written = send(to, bytes.data(), piece, MSG_NOSIGNAL);
      if (written <= 0) {
        pair->done = true;
        break;
      }
      sent += static_cast<std::uint64_t>(written);
      bytes.erase(0, static_cast<std::size_t>(written));
      if (bytes.empty()) held.pop_front();
    }
  }
  // The other side learns that this direction ended.
  shutdown(to, SHUT_WR);
}

}  // namespace testing_support
