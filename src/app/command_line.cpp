/*
 * Drops at most one leading mark, so "--b" becomes "-b" and sets nothing; repeated switches change
 * nothing further.
 */
#include "app/command_line.h"

void CCustomCommandLineInfo::ParseParam(std::string_view argument) {
  if (!argument.empty() && (argument.front() == '/' || argument.front() == '-')) argument.remove_prefix(1);
  if (argument == "b") {
    m_batchSwitch = 1;
  } else if (argument == "e") {
    m_finishSelfUpdateSwitch = 1;
  }
}
