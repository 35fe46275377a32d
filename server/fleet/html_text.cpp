/*
 * Escapes the five characters that matter in HTML, both quotes included, so that a value fits
 * element text and quoted attributes.
 */
#include "server/fleet/html_text.h"

namespace jov_server {

std::string Html(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Give it raw text; escaped text would be escaped twice.
std::string Cell(const std::string& text) { return "<td>" + Html(text) + "</td>"; }

}  // namespace jov_server
