/*
 * Checks which paths of an update list a card's file system could not hold, and which entry is
 * blamed. Each case is a list of paths that ListOf turns into list entries, as the check takes
 * them. The check then has to give the expected problem and the path it found it in.
 */
#include "update/card_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/list_bytes.h"

namespace {

std::vector<UpdateListEntry> ListOf(const std::vector<std::string>& paths) {
  std::vector<UpdateListEntry> entries(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string record = EncodeListRecord(paths[i], 1, "rev1", false, std::string(16, '\0'));
    // The encoded record is copied over the entry as raw bytes, so it must be at least as long as
    // UpdateListEntry.
    std::memcpy(&entries[i], record.data(), sizeof entries[i]);
  }
  return entries;
}

TEST(CardNamesTest, WhatACardsFileSystemCannotHold) {
  struct Case {
    std::vector<std::string> paths;
    CardNameProblem problem;
    // The whole path as listed, not just the folder or file name at fault; empty when there is no
    // problem.
    std::string named;  // the entry the check names
  };
  // Reserved names are matched without regard to case and up to the first dot, so "Aux.tar.gz" is
  // refused while "conx.txt", "com0" and "lpt10.log" pass. In a case collision the later entry is
  // named.
  const Case cases[] = {
      {{"DiagSoft\\engine.bin", "DiagSoft\\config\\settings.ini", "doc\\\xe8\xaa\xac\xe6\x98\x8e.pdf", "a.b.c"},
       CardNameProblem::kNone, ""},
      {{"conx.txt", "com0", "lpt10.log", "nul_file", ".hidden"}, CardNameProblem::kNone, ""},
      {{"ok.bin", "what?.bin"}, CardNameProblem::kRefusedCharacter, "what?.bin"},
      {{"a|b"}, CardNameProblem::kRefusedCharacter, "a|b"},
      {{"dir*\\x"}, CardNameProblem::kRefusedCharacter, "dir*\\x"},
      {{"quote\"d"}, CardNameProblem::kRefusedCharacter, "quote\"d"},
      {{"tab\there"}, CardNameProblem::kRefusedCharacter, "tab\there"},
      {{"<x>"}, CardNameProblem::kRefusedCharacter, "<x>"},
      {{"name."}, CardNameProblem::kTrailingDotOrSpace, "name."},
      {{"folder \\x"}, CardNameProblem::kTrailingDotOrSpace, "folder \\x"},
      {{"CON"}, CardNameProblem::kReservedName, "CON"},
      {{"sub\\con.txt"}, CardNameProblem::kReservedName, "sub\\con.txt"},
      {{"Aux.tar.gz"}, CardNameProblem::kReservedName, "Aux.tar.gz"},
      {{"COM1"}, CardNameProblem::kReservedName, "COM1"},
      {{"lpt9.log"}, CardNameProblem::kReservedName, "lpt9.log"},
      {{"Engine.BIN", "x", "engine.bin"}, CardNameProblem::kCaseCollision, "engine.bin"},
      {{"data", "DATA\\inner.bin"}, CardNameProblem::kCaseCollision, "DATA\\inner.bin"},
      {{"d\\inner.bin", "D"}, CardNameProblem::kCaseCollision, "D"},
      // One folder spelled two ways is one folder; a file listed twice is one file.
      {{"Dir\\a.bin", "dir\\b.bin", "same.bin", "same.bin"}, CardNameProblem::kNone, ""},
  };
  for (const Case& c : cases) {
    const CardNameCheck check = FindNameTheCardCannotHold(ListOf(c.paths));
    // The last path labels the case; in the refused cases it is also the one at fault.
    EXPECT_EQ(check.problem, c.problem) << c.paths.back();
    EXPECT_EQ(check.path, c.named) << c.paths.back();
  }
}

}  // namespace
