// Which language a console page speaks: the reader's cookie first, then
// the browser's Accept-Language by q-value; English when neither says.
#include "server/console/console_language.h"

#include <gtest/gtest.h>

namespace {

using namespace jov_server;

constexpr ConsoleLanguage kEn = ConsoleLanguage::kEnglish;
constexpr ConsoleLanguage kJa = ConsoleLanguage::kJapanese;

TEST(ConsoleLanguageTest, AcceptLanguageChoosesTheFirstLanguageTheConsoleSpeaks) {
  // An entry without a q-value counts as 1, so en-US beats ja;q=0.5. Languages the console lacks
  // are passed over, as fr-FR is, and a tie goes to the one listed first. A q of 0, 2 or abc does
  // not choose Japanese, and "jap" shows that the tag must match whole, up to a hyphen.
  const struct {
    const char* header;
    ConsoleLanguage language;
  } cases[] = {
      {"ja", kJa},
      {"ja-JP", kJa},
      {"JA-jp", kJa},
      {"ja-JP;q=0.9,en;q=0.8", kJa},
      {"en-US,ja;q=0.5", kEn},
      {"en;q=0.5, ja;q=0.8", kJa},
      {"fr-FR,ja;q=0.7,en;q=0.3", kJa},
      {"ja;q=0, en;q=0.1", kEn},
      {"ja;q=0.5, en;q=0.5", kJa},
      {"*", kEn},
      {"*;q=0.1, ja;q=0.2", kJa},
      {"ja;q=2", kEn},
      {"ja;q=abc", kEn},
      {"jap", kEn},
      {"garbage;;;,,=q", kEn},
      {"\x01\xff", kEn},
      {"", kEn},
  };
  for (const auto& c : cases) EXPECT_EQ(LanguageOfAcceptLanguage(c.header), c.language) << "\"" << c.header << "\"";
}

TEST(ConsoleLanguageTest, TheReadersChoiceOverridesTheBrowserOnlyWhenItIsAKnownCode) {
  // The cookie must equal a known code exactly. "ja;" is not cut down to ja but ignored, so the
  // header decides and gives English.
  const struct {
    const char* cookie;
    const char* header;
    ConsoleLanguage language;
  } cases[] = {
      {"en", "ja", kEn},
      {"ja", "en-US", kJa},
      {"", "ja", kJa},
      {"de", "ja", kJa},
      {"ja\"><script>", "en", kEn},
      {"ja;", "en", kEn},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConsoleLanguageOf(c.cookie, c.header), c.language) << c.cookie << " / " << c.header;
  }
}

}  // namespace
