// The maker's root keys the tool is built with (a build-time setting, in
// the object that also names the client's signer: update/client_signer.h),
// and how many of them must sign. No keys: the tool checks no signatures
// and behaves as the protocol always did.
#pragma once

#include "trust/release_trust.h"

extern const char* const kTrustedRootKeys;  // hex keys separated by commas
extern const unsigned kTrustedRootThreshold;

namespace trust {

// The anchor the setting names; no keys when it names none. A key that is
// not 64 hex digits is left out, so a build with a damaged setting trusts
// fewer keys, never more.
TrustAnchor BuiltInAnchor();

}  // namespace trust
