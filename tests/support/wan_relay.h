// A network of set round trip and bandwidth between the tool and a server,
// on loopback only, for tests and benchmarks (the kernel here has no
// netem): a relay that delays each direction by half the round trip, caps
// each direction's rate (one link: its connections share the rate), and
// can cut connections after a number of bytes from the server. The bytes are delayed, not the TCP handshake: a new
// connection costs no round trip of its own here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct WanLink {
  std::chrono::milliseconds roundTrip{0};
  std::uint64_t bytesPerSecond = 0;  // each direction, all connections together; 0: no cap
  // Cut a connection (reset) once this many bytes went from the server to
  // the client on it; 0: never. Only the first `cutConnections`
  // connections are cut (-1: every one), so that a retry can succeed.
  std::uint64_t cutAfterBytes = 0;
  int cutConnections = -1;
};

class WanRelay {
 public:
  // Listens on 127.0.0.1 (`listenPort`, 0: a free one) and relays to
  // 127.0.0.1:targetPort. Port() is 0 when it cannot listen.
  WanRelay(int targetPort, WanLink link, int listenPort = 0);
  ~WanRelay();
  WanRelay(const WanRelay&) = delete;
  WanRelay& operator=(const WanRelay&) = delete;

  int Port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int ConnectionsCut() const { return cut_; }
  int Connections() const { return accepted_; }

 private:
  struct Pair;
  // One direction's rate: the time each piece may go, in turn; an idle
  // link saves up no credit beyond a moment's.
  class RateGate {
   public:
    explicit RateGate(std::uint64_t bytesPerSecond) : bytesPerSecond_(bytesPerSecond) {}
    std::chrono::steady_clock::time_point Reserve(std::size_t bytes);

   private:
    std::uint64_t bytesPerSecond_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point nextFree_;
  };
  void Accept();
  void Pump(std::shared_ptr<Pair> pair, bool towardsClient);

  int targetPort_;
  WanLink link_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> cut_{0};
  RateGate towardsClient_{0};
  RateGate towardsServer_{0};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Pair>> pairs_;
  std::thread acceptor_;
};

}  // namespace testing_support
