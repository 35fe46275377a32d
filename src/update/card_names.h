// What a removable card's file system (FAT32, exFAT) can hold, checked
// against the whole update list before anything is written: a list the
// card cannot hold would otherwise fail midway, after other files were
// already replaced.
#pragma once

#include <string>
#include <vector>

#include "protocol/list_record.h"

enum class CardNameProblem {
  kNone,
  kRefusedCharacter,   // a control character or one of " * : < > ? |
  kTrailingDotOrSpace, // the system drops it, so the name is another one
  kReservedName,       // CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension
  kCaseCollision,      // two entries that are one file when case is ignored
};

struct CardNameCheck {
  CardNameProblem problem = CardNameProblem::kNone;
  std::string path;  // the entry's list path ("\" between folders)
};

// The first entry of `entries` that the card cannot hold, and why; kNone
// when the card can hold them all. Case is compared as FAT does for ASCII.
CardNameCheck FindNameTheCardCannotHold(const std::vector<UpdateListEntry>& entries);
