// The test relay as a program, for the benchmarks: a link of set round
// trip and rate between the tool and a server on this machine.
//   wan_relay LISTEN_PORT TARGET_PORT ROUND_TRIP_MS BYTES_PER_SECOND
// Runs until it is killed.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/wan_relay.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: wan_relay LISTEN_PORT TARGET_PORT ROUND_TRIP_MS BYTES_PER_SECOND\n");
    return 2;
  }
  testing_support::WanLink link;
  link.roundTrip = std::chrono::milliseconds(std::stoll(argv[3]));
  link.bytesPerSecond = std::stoull(argv[4]);
  // Blocked before the relay's threads start, so that they inherit it and
  // the signal is taken here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  testing_support::WanRelay relay(std::stoi(argv[2]), link, std::stoi(argv[1]));
  if (relay.Port() == 0) {
    std::fprintf(stderr, "wan_relay: cannot listen on port %s\n", argv[1]);
    return 1;
  }
  std::printf("%d\n", relay.Port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
