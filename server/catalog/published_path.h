// The path under which a catalog file is published: its folders and name
// joined with "\", as the tool writes it below the card's root. The tool
// refuses a whole list that holds one path it considers unsafe, so such a
// file must never be published.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jov_server {

// At most this many bytes of path text fit the list entry's 248-byte field.
inline constexpr std::size_t kMaxPublishedPathBytes = 247;

// Joins the catalog-relative components with "\". Returns an empty
// `problem` when the result is publishable, else why it is not.
std::string PublishedPathOf(const std::vector<std::string>& components, std::string& problem);

// Why the tool would refuse this "\"-separated path, or empty when it
// takes it: empty, absolute, a drive or ":", a ".." component, too long,
// not UTF-8.
std::string PublishedPathProblem(std::string_view path);

bool IsValidUtf8(std::string_view text);
// The length of the UTF-8 sequence at `at` (below text.size()), or 0 when
// none begins there.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at);

}  // namespace jov_server
