// Per-user protection of small secrets, such as the stored password: only
// the same user on the same computer can turn a protected blob back.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Protects `data` for the current user. False, and `blob` untouched, on
// failure.
bool ProtectData(std::string_view data, std::string* blob);

// Turns a blob made by ProtectData back into its data. False, and `data`
// untouched, when the blob is damaged or was made by another user or on
// another computer.
bool UnprotectData(std::string_view blob, std::string* data);

}  // namespace platform
