/*
 * Finds the passwords in a PostgreSQL connection URL so that they can be masked, and splits a
 * multi-server URL into one entry per server. One scanner locates passwords by offset without
 * needing a valid URL; redaction overwrites those ranges, while secret collection also adds
 * decoded forms and the values libpq parses. The resulting list is what text such as an error
 * message is scrubbed with. Nothing is shared between calls.
 */
#include "server/storage/postgres_url.h"

#include <libpq-fe.h>

#include <algorithm>
#include <utility>

#include "server/common/percent_encoding.h"

namespace jov_server {

namespace {

// Where the password stands in the URL, as written: in "user:PASSWORD@"
// and in "password=PASSWORD" parameters.
std::vector<std::pair<std::size_t, std::size_t>> PasswordSpans(std::string_view url) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return spans;
  const std::size_t start = scheme + 3;
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", start), url.size());
  // The last '@' before the path or query ends the user part, so a password holding a raw '@' is
  // still covered whole.
  const std::size_t at = url.substr(0, authorityEnd).rfind('@');
  if (at != std::string_view::npos && at >= start) {
    const std::size_t colon = url.substr(0, at).find(':', start);
    if (colon != std::string_view::npos) spans.emplace_back(colon + 1, at - colon - 1);
  }
  std::size_t query = url.find('?', start);
  while (query != std::string_view::npos) {
    const std::size_t name = query + 1;
    const std::size_t end = std::min(url.find_first_of("&#", name), url.size());
    const std::string_view parameter = url.substr(name, end - name);
    for (const std::string_view key : {"password=", "sslpassword="}) {
      if (parameter.starts_with(key)) spans.emplace_back(name + key.size(), parameter.size() - key.size());
    }
    // An '&' serves as the separator before the next parameter; a '#' or the end of the URL stops
    // the scan.
    query = end < url.size() && url[end] == '&' ? end : std::string_view::npos;
  }
  return spans;
}

}  // namespace

// Both the written and decoded spellings are kept, since a message may quote either. If libpq
// rejects the URL, the scanned ones still remain.
std::vector<std::string> SecretsOf(const std::string& url) {
  std::vector<std::string> secrets;
  for (const auto& [offset, size] : PasswordSpans(url)) {
    secrets.push_back(url.substr(offset, size));
    secrets.push_back(PercentDecoded(secrets.back(), false));
  }
  char* parseError = nullptr;
  if (PQconninfoOption* options = PQconninfoParse(url.c_str(), &parseError)) {
    for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
      const std::string_view keyword = option->keyword;
      if ((keyword == "password" || keyword == "sslpassword") && option->val != nullptr) secrets.push_back(option->val);
    }
    PQconninfoFree(options);
  }
  PQfreemem(parseError);
  // An empty secret would match everywhere in Scrubbed, and each replacement would lengthen the
  // text, so its loop would never end.
  std::erase_if(secrets, [](const std::string& secret) { return secret.empty(); });
  // The longest first, so that no part of one is left behind.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return secrets;
}

namespace {

// Empty items keep their place, so "a,,b" gives three and positions still line up across lists. A
// null or empty list gives none.
std::vector<std::string> SplitAtCommas(const char* list) {
  std::vector<std::string> items;
  if (list == nullptr || *list == '\0') return items;
  std::string_view rest(list);
  for (;;) {
    const std::size_t comma = rest.find(',');
    items.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return items;
}

// The list's item for server `index`: one item stands for every server.
std::string ItemFor(const std::vector<std::string>& items, std::size_t index) {
  if (items.size() == 1) return items[0];
  return index < items.size() ? items[index] : std::string();
}

}  // namespace

// Returns an empty list both for an unparsable URL and for one naming fewer than two servers. With
// hosts "a,b,c", port "5432" applies to all three, while "5432,5433" leaves the third port empty.
std::vector<PostgresHost> PostgresHostsOf(const std::string& url) {
  std::vector<std::string> hosts, hostaddrs, ports;
  char* parseError = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &parseError);
  PQfreemem(parseError);
  if (options == nullptr) return {};
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    const std::string_view keyword = option->keyword;
    if (keyword == "host") hosts = SplitAtCommas(option->val);
    if (keyword == "hostaddr") hostaddrs = SplitAtCommas(option->val);
    if (keyword == "port") ports = SplitAtCommas(option->val);
  }
  // The lists hold their own copies, so the options can be released here.
  PQconninfoFree(options);
  const std::size_t count = std::max(hosts.size(), hostaddrs.size());
  if (count < 2) return {};
  std::vector<PostgresHost> servers;
  for (std::size_t i = 0; i < count; ++i) {
    servers.push_back({ItemFor(hosts, i), ItemFor(hostaddrs, i), ItemFor(ports, i)});
  }
  return servers;
}

std::string Scrubbed(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // The search resumes after the three asterisks, so a secret that itself consists of asterisks
    // cannot match its own replacement forever.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string RedactedPostgresUrl(std::string_view url) {
  std::string redacted(url);
  auto spans = PasswordSpans(url);
  // From the end, so that the earlier offsets still hold.
  std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // An empty password is masked too: "u:@h" becomes "u:***@h".
  for (const auto& [offset, size] : spans) redacted.replace(offset, size, "***");
  return redacted;
}

}  // namespace jov_server
