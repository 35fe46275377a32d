// Removes what an interrupted run left in each folder this run writes to,
// once per folder and before the first file goes there.
#pragma once

#include <set>
#include <string>

#include "platform/file_write.h"

class StaleTemporarySweep {
 public:
  void BeforeWritingTo(const std::string& cardPath) {
    const std::size_t slash = cardPath.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? std::string(".") : cardPath.substr(0, slash);
    if (swept_.insert(folder).second) platform::RemoveStaleTemporaries(folder);
  }

 private:
  std::set<std::string> swept_;
};
