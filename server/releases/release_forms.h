// The smaller forms of a new release's files (content_forms.h), made once
// by `release create` so that no request ever computes one: each file's
// compressed form, and patches from the file at the same path of the
// releases devices are likely to hold, the ones the groups follow now and
// the `patchBases` made last before it, each file up to
// `maxPatchedBytes`. Made after the release is stored:
// a form that fails is only an offer less, never a release refused.
#pragma once

#include <cstdint>
#include <string>

#include "server/releases/content_forms.h"
#include "server/releases/content_store.h"
#include "server/storage/storage.h"

namespace jov_server {

struct FormSettings {
  int patchBases = 3;  // release create --patch-bases
  std::uint64_t maxPatchedBytes = kMaxPatchedFileBytes;
};

struct FormReport {
  std::uint64_t compressed = 0;       // compressed forms made
  std::uint64_t compressedBytes = 0;  // their bytes
  std::uint64_t compressedOf = 0;     // the bytes of the files they stand for
  std::uint64_t patches = 0;          // patches made
  std::uint64_t patchBytes = 0;
  std::uint64_t patchedOf = 0;
  std::uint64_t alreadyMade = 0;      // forms an earlier release made
  std::uint64_t notSmaller = 0;       // tried and not kept
  std::uint64_t tooLarge = 0;         // pairs past kMaxPatchedFileBytes
  std::uint64_t bases = 0;            // releases patched from
  double seconds = 0;
};

// False with `error` set when the store could not be written; what was
// made until then is kept.
bool MakeReleaseForms(Storage& storage, const ContentStore& store, std::int64_t releaseId,
                      const FormSettings& settings, FormReport& report, std::string& error);

}  // namespace jov_server
