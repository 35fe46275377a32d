// Whether a downloaded program was signed by the expected maker: checked
// before it is ever started.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// True only when the file at `path` carries a signature that verifies and
// was made by `expectedSigner`. On Linux the signer is the maker's Ed25519
// public key in hexadecimal and the file ends in the trailer of
// signed_file_format.h; on Windows it is the subject name of the
// Authenticode certificate. An empty or malformed signer accepts nothing.
bool VerifyFileSignature(const std::string& path, std::string_view expectedSigner);

}  // namespace platform
