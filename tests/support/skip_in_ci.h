// A test that cannot run on this machine (a tool or service is missing)
// skips, except under CI (CI=true), where that must be noticed: there the
// skip is a failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace testing_support {

inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace testing_support

// Ends the test: a skip that says `why`, or a failure under CI.
#define JOV_SKIP_OR_FAIL_IN_CI(why)                                        \
  do {                                                                      \
    const std::string jov_skip_why = (why);                                 \
    if (::testing_support::InCi()) {                                        \
      GTEST_FAIL() << jov_skip_why << " (a skip is a failure under CI)";    \
    }                                                                       \
    GTEST_SKIP() << jov_skip_why;                                           \
  } while (false)
