// The console's pages around their content: the head with the strict
// style, the menu, who is signed in, and the forms an operator posts, each
// with its CSRF token. Every value shown is escaped.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "server/console/console_text.h"

namespace jov_server {

// Who sees the page, the token their forms carry, the language they read
// and where they are (the language switch brings them back there).
struct ConsoleUser {
  std::string name;
  std::string role;  // viewer or operator
  std::string csrf;
  ConsoleWords words;
  std::string here = "/console";

  bool CanAct() const { return role == "operator"; }
};

// A whole page: `title`, then `body` (HTML made by the caller).
std::string ConsolePage(const ConsoleUser& user, const std::string& title, const std::string& body,
                        const std::string& notice = "");

// A form posting `fields` (name, value; hidden) to `action` with one
// button; none for a viewer.
std::string ActionForm(const ConsoleUser& user, const std::string& action,
                       const std::vector<std::pair<std::string, std::string>>& fields, const std::string& button,
                       const std::string& buttonId = "");

// The href of a console page with its query, every value percent-encoded.
std::string ConsoleLink(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query);

// The Content-Security-Policy of every console page: nothing loads from
// anywhere, the one style block is allowed by its digest, forms post to
// the console only.
std::string ConsoleContentPolicy();

// The sign-in page, its form carrying `csrf`.
std::string LoginPage(const std::string& csrf, const std::string& problem, const ConsoleWords& words);

// The switch between the languages, as a link each, back to `here`.
std::string LanguageSwitch(ConsoleLanguage current, const std::string& here);

}  // namespace jov_server
