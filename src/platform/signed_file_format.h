// The layout of a signed client on platforms without a system code
// signature: the program's bytes, then a trailer of the Ed25519 signature
// (detached) of every byte before the trailer, then a fixed magic. The
// whole file, trailer included, is what runs.
#pragma once

#include <cstddef>

namespace platform {

inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kSigningPublicKeyBytes = 32;
inline constexpr char kSignatureMagic[] = {'J', 'O', 'V', 'S', 'I', 'G', '0', '1'};
inline constexpr std::size_t kSignatureMagicBytes = sizeof kSignatureMagic;
inline constexpr std::size_t kSignatureTrailerBytes = kSignatureBytes + kSignatureMagicBytes;

}  // namespace platform
