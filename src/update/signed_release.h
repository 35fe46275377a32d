// The maker's signatures on an update, checked before anything on the card
// changes. A tool built with the maker's root keys asks the server for the
// signed documents of the release its list came from, checks them against
// those keys and the rollback floor, and refuses a list whose entries the
// signed release does not hold; each download is then checked against the
// release's SHA-256 as it arrives. A tool built without root keys checks
// nothing and asks for nothing, as the protocol always was.
//
// The floor (the highest root and freshness versions accepted) is kept on
// the card beside the manifest and in the user's profile on the PC; the
// higher of the two counts, so neither a card moved to another PC nor an
// older card on this PC can take the tool back.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/list_record.h"
#include "trust/release_trust.h"
#include "update/update_outcome.h"

class CHttpTransfer;
struct UpdateJob;

inline constexpr char kRollbackFloorFileName[] = "trust.dat";

using SignedDigest = std::array<std::uint8_t, 32>;

class SignedRelease {
 public:
  // Asks for and checks the signed documents, then `entries` against the
  // signed release, through `conversation` (the update check's, whose
  // session names the release). True when the tool checks no signatures or
  // all holds; else the user was told why, recorded in `outcome`.
  bool Check(const UpdateJob& job, CHttpTransfer& conversation, const std::vector<UpdateListEntry>& entries,
             UpdateOutcome& outcome);

  // The SHA-256 each list entry's file must have; null when nothing is
  // checked.
  const std::vector<SignedDigest>* Digests() const { return checked_ ? &digests_ : nullptr; }

  // Raises the floor on the card (durably) and on the PC to what was
  // accepted. Nothing when nothing was checked.
  void KeepFloor() const;

 private:
  bool checked_ = false;
  trust::RollbackFloor accepted_;
  std::vector<SignedDigest> digests_;
};

// The floor file's text, and back; a damaged text reads as no floor.
std::string RollbackFloorText(const trust::RollbackFloor& floor);
trust::RollbackFloor ParseRollbackFloor(const std::string& text);
