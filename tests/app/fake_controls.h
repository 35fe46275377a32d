// Controls of a dialog kept in memory, with a log of what was done to them
// in order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/dialog_controls.h"
#include "text/utf.h"

// Setters append a line to log, while getters leave no trace. A test can therefore write to texts
// or checks directly to play the user, without disturbing the order it checks afterwards.
class FakeControls : public platform::DialogControls {
 public:
  // Just the keys of the two maps count; the values stored with them are not read.
  bool HasControl(int id) const override { return kIds.count(id) != 0 || extraIds.count(id) != 0; }
  std::u16string GetControlText(int id) const override {
    // find leaves the map unchanged, so asking for a control that was not set gives an empty text
    // and adds no entry.
    const auto found = texts.find(id);
    return found == texts.end() ? std::u16string() : found->second;
  }
  void SetControlText(int id, std::u16string_view text) override {
    texts[id] = std::u16string(text);
    log.push_back("text " + std::to_string(id) + " " + Utf16ToUtf8(text));
  }
  int GetCheck(int id) const override {
    const auto found = checks.find(id);
    return found == checks.end() ? 0 : found->second;
  }
  void SetCheck(int id, int state) override {
    checks[id] = state;
    log.push_back("check " + std::to_string(id) + " " + std::to_string(state));
  }
  void EnableControl(int id, bool enable) override {
    enabled[id] = enable;
    log.push_back(std::string(enable ? "enable " : "disable ") + std::to_string(id));
  }
  void SetFocusTo(int id) override { log.push_back("focus " + std::to_string(id)); }
  void SetTitle(std::u16string_view text) override {
    title = text;
    log.push_back("title " + Utf16ToUtf8(text));
  }
  void SetIcons() override { log.push_back("icons"); }
  void SetProgressRange(int id, int minimum, int maximum) override {
    // The range and the position are kept once for all ids, so the last call wins; the log still
    // tells the ids apart.
    rangeMin = minimum, rangeMax = maximum;
    log.push_back("range " + std::to_string(id) + " " + std::to_string(minimum) + " " + std::to_string(maximum));
  }
  void SetProgressPos(int id, int position) override {
    pos = position;
    log.push_back("pos " + std::to_string(id) + " " + std::to_string(position));
  }
  void MoveCaretToEnd(int id) override { log.push_back("caret " + std::to_string(id)); }
  void EndDialog(int result) override {
    // Ending is just recorded. The controls stay usable, so a test can end the dialog a second
    // time and read the new result.
    ended = true;
    endResult = result;
    log.push_back("end " + std::to_string(result));
  }

  std::vector<std::string> LogFrom(const std::string& prefix) const {
    std::vector<std::string> matching;
    for (const auto& line : log) {
      // rfind from position 0 can match at the start alone: "enable" selects "enable 1000" but not
      // "disable 1000".
      if (line.rfind(prefix, 0) == 0) matching.push_back(line);
    }
    return matching;
  }

  inline static const std::map<int, int> kIds = {{1, 0},    {1000, 0}, {1001, 0}, {1002, 0}, {1003, 0}, {1006, 0},
                                                 {1008, 0}, {1009, 0}, {1010, 0}, {1030, 0}, {1031, 0}, {1032, 0}};
  std::map<int, int> extraIds;  // controls of a host beyond the dialog template's first ones
  std::map<int, std::u16string> texts;
  std::map<int, int> checks;
  std::map<int, bool> enabled;
  std::u16string title;
  int rangeMin = -1, rangeMax = -1, pos = -1;
  bool ended = false;
  int endResult = -1;
  std::vector<std::string> log;
};
