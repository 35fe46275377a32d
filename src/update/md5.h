// The MD5 message digest of RFC 1321, bit for bit. The update compares the
// digest of a file on the card with a recorded one to decide whether the
// file must be downloaded again.
#pragma once

#include <cstdint>

struct Md5Context {
  std::uint32_t state[4];   // chaining words A, B, C, D
  std::uint32_t count[2];   // message length in bits, low word first
  unsigned char buffer[64]; // input not yet transformed
  unsigned char digest[16]; // the result, written by Md5Final
};

void Md5Init(Md5Context* context);

// Feeds `length` bytes of `input` into the digest.
void Md5Update(Md5Context* context, const unsigned char* input, std::uint32_t length);

// Pads, writes the 16 digest bytes (A low byte first ... D high byte last)
// into context->digest, and clears state, count and buffer.
void Md5Final(Md5Context* context);
