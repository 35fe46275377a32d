// Reads the command line into the "b" and "e" switches.
#pragma once

#include <cstdint>
#include <string_view>

class CCustomCommandLineInfo {
 public:
  // One argument after the program name, as the platform split them. A
  // single leading "/" or "-" is dropped; the rest must be exactly "b" or
  // "e" (case counts). Anything else is ignored.
  void ParseParam(std::string_view argument);

  std::int32_t m_finishSelfUpdateSwitch = 0;  // "e" seen
  std::int32_t m_batchSwitch = 0;             // "b" seen
};
