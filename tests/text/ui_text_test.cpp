/*
 * Checks the texts the user sees: the Japanese and English tables, the choice between them, the
 * filling in of placeholders and the captions put on a window. The chosen language is state shared
 * by the whole process: SelectUiLanguageFor sets it and later GetUiText calls follow it. Each test
 * therefore selects what it needs, and the fixture goes back to US English afterwards. The caption
 * test uses a fake window that only stores texts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "platform/ui_language.h"
#include "text/text_format.h"
#include "text/ui_text.h"

namespace {

// Without this reset, a test that ends in Japanese would change what the next one reads, and
// FormattingLeavesTheCatalogueAlone expects English without selecting it.
class UiTextTest : public ::testing::Test {
 protected:
  void TearDown() override { SelectUiLanguageFor(platform::kLangEnglishUs); }
};

TEST_F(UiTextTest, TextsInBothLanguages) {
  struct Case {
    std::int32_t id;
    const char16_t* japanese;
    const char16_t* english;
  };
  // Texts are compared exactly, with double spaces, trailing spaces and line ends, so a change in
  // the catalogue has to be repeated here.
  const Case cases[] = {
      {1, u"%s  ｱｯﾌﾟﾃﾞｰﾄ", u"%s software update"},
      {3, u"アップデートチェック", u"Start update"},
      {40, u"サーバーに接続しています... \r\n", u"Connecting to server.. \r\n"},
      {42, u"再試行してください。", u"Invalid Response from server"},
      {50, u"現在のソフトは最新です。", u"Your software is up to date. No update is required at this time"},
      {58, u"SDカードに書込みできません。 (%d)", u"Cannot create file (%d)"},
      {63, u"ダウンロードソフト: ", u"Downloading file: "},
      {70, u"ダウンロードしたファイルが更新リストと一致しません: %s",
       u"The downloaded file does not match the update list: %s"},
      {71, u"アップデートサーバーは現在ご利用いただけません。しばらくしてから再試行してください。",
       u"The update server is not available at the moment, try again later"},
      // These stay English in the Japanese table.
      {52, u"Downloading client udate... \r\n", u"Downloading client udate... \r\n"},
      {53, u"Error downloading data", u"Error downloading data"},
      {54, u"Memory Error", u"Memory Error"},
      {59, u" - %d bytes OK\r\n", u" - %d bytes OK\r\n"},
      {60, u"Update failed", u"Update failed"},
      {66, u"File cannot be saved", u"File cannot be saved"},
  };
  // Both languages are selected anew for each id, which also shows that a switch takes effect at
  // the very next lookup.
  for (const auto& c : cases) {
    SelectUiLanguageFor(platform::kLangJapanese);
    // Wrapped in a string so that the characters are compared and not the pointers.
    EXPECT_EQ(std::u16string(GetUiText(c.id)), c.japanese) << c.id;
    SelectUiLanguageFor(platform::kLangEnglishUs);
    EXPECT_EQ(std::u16string(GetUiText(c.id)), c.english) << c.id;
  }
}

// An unknown id must give an empty text, not null, so callers can use the result unchecked. The
// missing ids cover zero, a negative, gaps inside the range (8, 61, 64, 67) and one far above it.
// An id newly added to the catalogue is not noticed here until it is put in the list.
TEST_F(UiTextTest, EveryCatalogueIdAndNoOther) {
  const std::int32_t ids[] = {1, 2, 3, 4, 5, 6, 7, 9, 39, 40, 41, 42, 49, 50, 52, 53, 54, 55, 56, 57, 58, 59, 60, 62, 63, 65, 66, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92};
  for (std::uint16_t language : {platform::kLangJapanese, platform::kLangEnglishUs}) {
    SelectUiLanguageFor(language);
    for (std::int32_t id : ids) EXPECT_NE(std::u16string(GetUiText(id)), u"") << id;
    for (std::int32_t missing : {0, -1, 8, 61, 64, 67, 1000}) {
      // Stops the test on null, since building a string from a null pointer on the next line would
      // be undefined.
      ASSERT_NE(GetUiText(missing), nullptr);
      EXPECT_EQ(std::u16string(GetUiText(missing)), u"") << missing;
    }
  }
}

// 2052 has no table of its own and falls back to English. The product name replaces the %s of the
// title, whose two spaces in Japanese are kept.
TEST_F(UiTextTest, LanguageChoice) {
  const std::pair<std::uint16_t, std::u16string> cases[] = {
      {1041, u"JOV-R  ｱｯﾌﾟﾃﾞｰﾄ"},
      {1033, u"JOV-R software update"},
      {2052, u"JOV-R software update"},
  };
  for (const auto& [language, title] : cases) {
    SelectUiLanguageFor(language);
    EXPECT_EQ(FormatText(GetUiText(kTextTitle), u"JOV-R"), title);
  }
}

// LC_ALL is asked first, then LC_MESSAGES, then LANG. An empty variable counts as unset, so the
// second case still reaches LANG; "C" is a real value, so the third case stops there and gives
// English. Any locale here other than the Japanese one gives 1033.
TEST_F(UiTextTest, LanguageFromLocaleVariables) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "ja_JP.UTF-8", 1041},
      {"", nullptr, "ja_JP.UTF-8", 1041},
      {"C", nullptr, "ja_JP.UTF-8", 1033},
      {nullptr, "ja_JP.UTF-8", "en_US.UTF-8", 1041},
      {nullptr, nullptr, nullptr, 1033},
      {nullptr, nullptr, "de_DE.UTF-8", 1033},
  };
  // Null removes the variable while "" sets it to empty; the first two cases depend on that
  // difference.
  const auto set = [](const char* name, const char* value) {
    if (value) setenv(name, value, 1); else unsetenv(name);
  };
  for (const auto& c : cases) {
    set("LC_ALL", c.lcAll);
    set("LC_MESSAGES", c.lcMessages);
    set("LANG", c.lang);
    EXPECT_EQ(platform::UserDefaultUiLanguage(), c.expected) << (c.lang ? c.lang : "(none)");
  }
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  unsetenv("LANG");
}

TEST_F(UiTextTest, FormattingLeavesTheCatalogueAlone) {
  // A copy of the characters, not the pointer, so that the last check would see a format call that
  // wrote into the catalogue.
  const std::u16string before = GetUiText(kTextCannotCreateFile);
  EXPECT_EQ(FormatText(GetUiText(kTextCannotCreateFile), 1005), u"Cannot create file (1005)");
  EXPECT_EQ(FormatText(GetUiText(kTextBytesOk), -3), u" - -3 bytes OK\r\n");
  EXPECT_EQ(FormatText(u"%s (#2)", GetUiText(kTextInvalidResponse)), u"Invalid Response from server (#2)");
  // A doubled percent sign becomes one, and a placeholder with no argument left stays in the text
  // as it is.
  EXPECT_EQ(FormatText(u"%d%%/%s", {FormatArgument(std::int64_t{7})}), u"7%/%s");
  EXPECT_EQ(std::u16string(GetUiText(kTextCannotCreateFile)), before);
}

class FakeCaptionWindow : public platform::DialogControls {
 public:
  // The keys are the controls this window has. Access through at() throws for any other id, so a
  // caption set on a missing control fails the test instead of adding an entry.
  std::map<int, std::u16string> captions{{1, u""}, {1000, u""}, {1030, u""}, {1006, u""}, {1010, u""}};
  bool HasControl(int id) const override { return captions.count(id) != 0; }
  std::u16string GetControlText(int id) const override { return captions.at(id); }
  void SetControlText(int id, std::u16string_view text) override { captions.at(id) = text; }
  int GetCheck(int) const override { return 0; }
  void SetCheck(int, int) override {}
  void EnableControl(int, bool) override {}
  void SetFocusTo(int) override {}
  void SetTitle(std::u16string_view) override {}
  void SetIcons() override {}
  void SetProgressRange(int, int, int) override {}
  void SetProgressPos(int, int) override {}
  void MoveCaretToEnd(int) override {}
  void EndDialog(int) override {}
};

TEST_F(UiTextTest, CaptionsSkipMissingControls) {
  FakeCaptionWindow window;  // lacks 1031 and 1032
  SelectUiLanguageFor(platform::kLangJapanese);
  ApplyCaptions(window, MainWindowCaptions);
  EXPECT_EQ(window.captions[1], u"終了");
  EXPECT_EQ(window.captions[1000], u"アップデートチェック");
  EXPECT_EQ(window.captions[1030], u"診断ソフトダウンロード:");
  EXPECT_EQ(window.captions[1006], u"アップデート案内");
  EXPECT_EQ(window.captions[1010], u"取扱説明書");
  // Indexing with [] above would itself add a missing id, so the size also confirms that the five
  // original controls are still the only ones.
  EXPECT_EQ(window.captions.size(), 5u);
}

}  // namespace
