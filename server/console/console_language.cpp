/*
 * Picks a page's language: a cookie value with a known code wins, and otherwise the ranges of the
 * Accept-Language header compete by q-value. Both routes match codes in LanguageOfCode, so a
 * language added there is known to both. Unreadable input is skipped and not reported, so there is
 * a result whatever the browser sends.
 */
#include "server/console/console_language.h"

#include <cctype>

namespace jov_server {

namespace {

// A header names a few languages; one with more is read this far only.
constexpr std::size_t kRangesRead = 32;

// The result points into the caller's text and lives no longer than it does.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A q-value in thousandths ("0", "0.5", "1.000"); none when malformed.
std::optional<int> QValue(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int value = (text[0] - '0') * 1000;
  if (text.size() == 1) return value;
  // Five characters allow three decimals at most.
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int scale = 100;
  for (std::size_t i = 2; i < text.size(); ++i, scale /= 10) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    // "0.85" adds 8 * 100 and then 5 * 10, giving 850.
    value += (text[i] - '0') * scale;
  }
  // "1.5" has a valid shape but comes to 1500, so it is refused here.
  return value <= 1000 ? std::optional<int>(value) : std::nullopt;
}

// The language a range names, by its primary tag; none for the others.
std::optional<ConsoleLanguage> LanguageOfRange(std::string_view range) {
  if (range == "*") return ConsoleLanguage::kEnglish;
  // "ja-JP" is cut to "ja". Without a hyphen, find gives npos and substr keeps the whole range.
  return LanguageOfCode(range.substr(0, range.find('-')));
}

}  // namespace

std::optional<ConsoleLanguage> LanguageOfCode(std::string_view code) {
  if (SameLetters(code, "en")) return ConsoleLanguage::kEnglish;
  if (SameLetters(code, "ja")) return ConsoleLanguage::kJapanese;
  return std::nullopt;
}

ConsoleLanguage LanguageOfAcceptLanguage(std::string_view header) {
  ConsoleLanguage best = ConsoleLanguage::kEnglish;
  int bestQ = 0;
  for (std::size_t read = 0; read < kRangesRead && !header.empty(); ++read) {
    const std::size_t comma = header.find(',');
    const std::string_view item = header.substr(0, comma);
    // The last item must empty the header explicitly: npos + 1 wraps to 0 and would read the same
    // item again.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const std::size_t semicolon = item.find(';');
    const std::optional<ConsoleLanguage> language = LanguageOfRange(Trimmed(item.substr(0, semicolon)));
    if (!language) continue;
    std::optional<int> q = 1000;
    if (semicolon != std::string_view::npos) {
      const std::string_view parameter = Trimmed(item.substr(semicolon + 1));
      // A parameter that is not a readable q-value drops the whole range, instead of leaving it at
      // the full 1000.
      q = parameter.size() > 2 && SameLetters(parameter.substr(0, 2), "q=") ? QValue(parameter.substr(2))
                                                                             : std::nullopt;
    }
    // The strict comparison keeps the earlier range on a tie, and with bestQ starting at 0 a range
    // with q=0 cannot win. "en;q=0.5, ja;q=0.8" goes from English at 500 to Japanese at 800.
    if (q && *q > bestQ) {
      best = *language;
      bestQ = *q;
    }
  }
  return best;
}

ConsoleLanguage ConsoleLanguageOf(std::string_view cookieValue, std::string_view acceptLanguage) {
  if (const auto chosen = LanguageOfCode(cookieValue)) return *chosen;
  return LanguageOfAcceptLanguage(acceptLanguage);
}

}  // namespace jov_server
