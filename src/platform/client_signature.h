// Whether a downloaded new client may run: it must carry a valid signature
// of the maker, whom the build names. A build that names nobody accepts no
// client at all.
#pragma once

#include <string_view>

namespace platform {

// The check against the signer this build was made for.
bool VerifyClientSignature(std::u16string_view path);

// The same check against `signer`; empty rejects every file.
bool VerifyClientSignatureBy(std::u16string_view path, std::u16string_view signer);

}  // namespace platform
