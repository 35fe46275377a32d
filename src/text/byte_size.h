// A number of bytes as people read it: "512 bytes", "1.5 KiB", "507 MiB",
// "3.0 GiB" (binary units, one decimal below 100, cut, never rounded up).
#pragma once

#include <cstdint>
#include <string>

std::u16string ByteSizeText(std::int64_t bytes);
