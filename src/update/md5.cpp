/*
 * Implements MD5 as an incremental digest over a context the caller owns. Initialising sets the
 * chaining words and a zero bit count; updating hashes every full 64-byte block and keeps the
 * remainder in the context's buffer; finishing pads the message, hashes what is left and writes
 * the digest into the context. The bit count doubles as the buffer's fill position, so no separate
 * length is stored. Calls must come in that order, and a context must be initialised again before
 * it takes another message.
 */
#include "update/md5.h"

#include <cstring>

namespace {

// `n` must stay within 1 to 31, because shifting a 32-bit value by 32 is undefined; the steps use
// 4 to 23. Bits pushed out at the top return at the bottom: 0x80000001 rotated by 4 is 0x00000018.
inline std::uint32_t RotateLeft(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Each bit of `x` picks the result's bit: from `y` where it is 1, from `z` where it is 0.
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

// F above is the usual equivalent form of (x & y) | (~x & z) with one
// operation fewer; G, (x & z) | (y & ~z), is written out in its step.

#define MD5_STEP(f, a, b, c, d, x, s, ac) \
  do {                                    \
    (a) += f((b), (c), (d)) + (x) + (ac); \
    (a) = RotateLeft((a), (s));           \
    (a) += (b);                           \
  } while (0)

// G's two terms share no bit, so their OR is their sum: the term without
// `b` (the value the step before computed) is added while `b` is still
// being computed.
#define MD5_STEP_G(a, b, c, d, x, s, ac) \
  do {                                   \
    (a) += (x) + (ac) + ((c) & ~(d));    \
    (a) += (b) & (d);                    \
    (a) = RotateLeft((a), (s));          \
    (a) += (b);                          \
  } while (0)

// Built from single bytes, so neither the host's byte order nor the pointer's alignment matters:
// 78 56 34 12 loads as 0x12345678.
inline std::uint32_t LoadLittle32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void StoreLittle32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// `blocks` 64-byte blocks into the chaining words, which stay in registers
// from one block to the next.
void Transform(std::uint32_t state[4], const unsigned char* block, std::size_t blocks) {
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks > 0; --blocks, block += 64) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLittle32(block + 4 * i);
    const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    // Round 1
    MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
    // Each step changes only the word named first, and the roles turn a, d, c, b, so four steps
    // update every word once. This round takes the message words in order.
    MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
    MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
    MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
    MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
    MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
    MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
    MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
    MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
    MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
    MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
    MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
    MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
    MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
    MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
    MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

    // Round 2
    MD5_STEP_G(a, b, c, d, x[1], 5, 0xf61e2562);
    // Here the message word index grows by 5 modulo 16 from 1 (1, 6, 11, 0, ...), which still uses
    // each word exactly once.
    MD5_STEP_G(d, a, b, c, x[6], 9, 0xc040b340);
    MD5_STEP_G(c, d, a, b, x[11], 14, 0x265e5a51);
    MD5_STEP_G(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    MD5_STEP_G(a, b, c, d, x[5], 5, 0xd62f105d);
    MD5_STEP_G(d, a, b, c, x[10], 9, 0x02441453);
    MD5_STEP_G(c, d, a, b, x[15], 14, 0xd8a1e681);
    MD5_STEP_G(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    MD5_STEP_G(a, b, c, d, x[9], 5, 0x21e1cde6);
    MD5_STEP_G(d, a, b, c, x[14], 9, 0xc33707d6);
    MD5_STEP_G(c, d, a, b, x[3], 14, 0xf4d50d87);
    MD5_STEP_G(b, c, d, a, x[8], 20, 0x455a14ed);
    MD5_STEP_G(a, b, c, d, x[13], 5, 0xa9e3e905);
    MD5_STEP_G(d, a, b, c, x[2], 9, 0xfcefa3f8);
    MD5_STEP_G(c, d, a, b, x[7], 14, 0x676f02d9);
    MD5_STEP_G(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    // Round 3
    MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
    // The index grows by 3 modulo 16 from 5: 5, 8, 11, 14, 1.
    MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
    MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
    MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
    MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
    MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
    MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
    MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
    MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
    MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
    MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
    MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
    MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

    // Round 4
    MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
    // The index grows by 7 modulo 16 from 0: 0, 7, 14, 5, 12.
    MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
    MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
    MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
    MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
    MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
    MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
    MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
    MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
    MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
    MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
    MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

    // Adding the words from before the block makes the result depend on them in a way that running
    // the steps backwards can't undo.
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  // With zero blocks the loop doesn't run and the words go back unchanged; Md5Update makes such a
  // call when less than a full block follows the one it completed.
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef MD5_STEP
#undef MD5_STEP_G

}  // namespace

void Md5Init(Md5Context* context) {
  context->count[0] = 0;
  context->count[1] = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

void Md5Update(Md5Context* context, const unsigned char* input, std::uint32_t length) {
  // The count is in bits, so shifting by 3 gives bytes and the mask gives the place in the current
  // block: after 70 bytes the count is 560 and the index 6.
  std::uint32_t index = (context->count[0] >> 3) & 0x3f;

  // The bit count is 64 bits wide so that files beyond 4 GiB digest right.
  const std::uint32_t bits = length << 3;
  context->count[0] += bits;
  // An unsigned sum smaller than what was added has wrapped: 0xfffffff8 plus 0x10 leaves 8, so one
  // is carried into the high word.
  if (context->count[0] < bits) ++context->count[1];
  // The three bits that the shift by 3 pushed out of `length` belong in the high word: 0x20000000
  // bytes add 0 to the low word and 1 here.
  context->count[1] += length >> 29;

  const std::uint32_t partLength = 64 - index;
  std::uint32_t i = 0;
  // With 10 bytes held and 200 coming in, 54 complete the buffered block, two blocks are hashed
  // straight from the input, `i` becomes 182 and the last 18 bytes go to the start of the buffer.
  if (length >= partLength) {
    std::memcpy(&context->buffer[index], input, partLength);
    Transform(context->state, context->buffer, 1);
    const std::size_t blocks = (length - partLength) / 64;
    Transform(context->state, &input[partLength], blocks);
    i = partLength + static_cast<std::uint32_t>(blocks * 64);
    index = 0;
  }
  // If no block was completed, `i` is still 0 and `index` still points past the bytes already
  // held, so the new ones are appended.
  if (length > i) std::memcpy(&context->buffer[index], &input[i], length - i);
}

void Md5Final(Md5Context* context) {
  static const unsigned char kPadding[64] = {0x80};

  unsigned char bits[8];
  // Saved before padding, because the Md5Update calls below add the padding to the count as well.
  // The low word goes first.
  StoreLittle32(bits, context->count[0]);
  StoreLittle32(bits + 4, context->count[1]);

  // Pad to 56 bytes modulo 64, then append the bit count of the message.
  const std::uint32_t index = (context->count[0] >> 3) & 0x3f;
  // The result lies between 1 and 64, so the 0x80 byte always goes in and kPadding is long enough:
  // index 55 gives 1, while index 56 gives 64 and spills into another block.
  const std::uint32_t padLength = index < 56 ? 56 - index : 120 - index;
  Md5Update(context, kPadding, padLength);
  // These 8 bytes fill the block exactly, so the last Transform has run before the state is read.
  Md5Update(context, bits, 8);

  for (int i = 0; i < 4; ++i) StoreLittle32(context->digest + 4 * i, context->state[i]);

  // `digest` is left alone, since callers copy it out of the context after this returns.
  std::memset(context->state, 0, sizeof context->state);
  std::memset(context->count, 0, sizeof context->count);
  std::memset(context->buffer, 0, sizeof context->buffer);
}
