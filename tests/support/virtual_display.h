// A private X server (Xvfb) for one end-to-end test of a real window.
#pragma once

#include <sys/types.h>

#include <string>

namespace testing_support {

class VirtualDisplay {
 public:
  // Takes the first free display number from `firstNumber` on; Name() is
  // empty when no server could be started. Test programs that may run at
  // the same time start from different numbers.
  explicit VirtualDisplay(int firstNumber);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
};

}  // namespace testing_support
