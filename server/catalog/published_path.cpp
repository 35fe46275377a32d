/*
 * Builds the "\"-separated path from a file's name components and decides whether it can be
 * published. PublishedPathOf joins the parts and hands the result to PublishedPathProblem, whose
 * UTF-8 check steps from sequence to sequence. A refusal is a text and an empty text means
 * accepted, so callers must test the problem and not the returned path, which is filled in even
 * for most refusals.
 */
#include "server/catalog/published_path.h"

namespace jov_server {

std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t extra = 0;
  char32_t code = 0;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (at + extra >= text.size()) return 0;  // cut short
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    code = (code << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return extra + 1;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8SequenceAt(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string PublishedPathProblem(std::string_view path) {
  if (path.empty()) return "the path is empty";
  if (path.size() > kMaxPublishedPathBytes) {
    return "the path is " + std::to_string(path.size()) + " bytes long, more than " +
           std::to_string(kMaxPublishedPathBytes);
  }
  // NUL is a valid one-byte UTF-8 sequence, so the check below would let it pass.
  if (path.find('\0') != std::string_view::npos) return "the path holds a NUL byte";
  if (!IsValidUtf8(path)) return "the path is not valid UTF-8";
  if (path.front() == '\\' || path.front() == '/') return "the path is absolute";
  if (path.find(':') != std::string_view::npos) return "the path holds ':' (a drive or stream name)";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of("\\/", start);
    // For the last component the count is npos, which takes the rest of the text. Only a component
    // that is exactly ".." is refused; "a..b" passes.
    const std::string_view component = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (component == "..") return "the path has a '..' component";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

std::string PublishedPathOf(const std::vector<std::string>& components, std::string& problem) {
  std::string path;
  for (const std::string& component : components) {
    // A "\" inside a name would turn into a folder on the card.
    if (component.find('\\') != std::string::npos) {
      // Found before joining, because afterwards a "\" from a name looks the same as a separator.
      problem = "a name holds '\\', which the card reads as a folder separator";
      return {};
    }
    if (!path.empty()) path.push_back('\\');
    path += component;
  }
  problem = PublishedPathProblem(path);
  return path;
}

}  // namespace jov_server
