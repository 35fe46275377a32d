// The few points where a test may steer the tool: a fault it cannot cause
// on a real card, the address of its loopback server, a viewer it records.
// The core asks here; the answer comes from whichever seam library the
// executable links: release_seams.cpp (the tool: every answer is the normal
// behaviour) or the tests' own (tests/support/test_seams.cpp). A release
// build holds no way to change any of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {
struct FolderEntry;
}

namespace seams {

// Puts a folder listing into the order a test chose, as another file
// system would list it; the system's order otherwise.
void ReorderListing(std::vector<platform::FolderEntry>* entries);

// A deletion, folder removal or change of the current directory that a
// test makes fail: `name` is the last path component, `path` the whole one.
bool RemovalMadeToFail(std::u16string_view name);
bool ChangeMadeToFail(std::u16string_view path);

// True while a test makes every flush of a written file fail.
bool FlushesMadeToFail();

// True when a test took the document instead of a viewer.
bool DocumentTakenByTest(std::u16string_view path);

// Another server base than the build-time one, or another signer than the
// build-time one, when a test sets it (true, and `*value` set).
bool ServerBaseOverride(std::string* value);
bool ExpectedSignerOverride(std::string* value);

// Shorter stall limits of the HTTP transfer, when a test sets them.
bool StallLimitsOverride(long* connectTimeoutSeconds, long* lowSpeedTimeSeconds);

}  // namespace seams
