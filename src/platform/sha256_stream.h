// The SHA-256 of bytes that arrive in pieces (a download), by the system's
// own implementation: it uses the processor's SHA instructions where there
// are some, several times faster than portable code on the largest files a
// card takes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Feed(const void* data, std::size_t size);
  // The digest of everything fed. False when the system could not compute
  // it (no memory); the caller then takes the bytes for a mismatch.
  bool Finish(std::array<std::uint8_t, 32>* digest);

 private:
  void* state_ = nullptr;
  bool failed_ = false;
};

}  // namespace platform
