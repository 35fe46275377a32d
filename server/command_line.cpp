/*
 * Turns the argument words into a CommandLine or an error text, and holds the usage text.
 * ParseCommandLine takes the command from the first word, then walks the rest once, checking
 * values as it stores them and setting aside words without "--". What a command requires is tested
 * only after the walk, so options can come in any order. After a false return the output may be
 * partly filled and must not be used. A new option needs a branch in the walk and a line in the
 * usage text.
 */
#include "server/command_line.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace jov_server {

namespace {

// Parses a whole decimal number within low and high, both included. Number is deduced from the
// bounds and the target together, so their types must agree; this is why calls write 0L, 1u or
// std::uint64_t{1}. The target is written only on success.
template <typename Number>
bool ParseNumber(const std::string& text, Number low, Number high, Number& out) {
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The parse must end at the end of the text: "80x" yields 80 but stops at the "x" and is
  // refused. Empty text, a leading space and a leading "+" fail in from_chars itself.
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
  out = value;
  return true;
}

// Trailing "/" are dropped so that paths can be appended.
bool ParsePublicBase(std::string text, std::string& out, std::string& error) {
  // The tool takes the client's and the manual's addresses only when they
  // begin with "http://"; a TLS proxy in front must also serve those two
  // downloads over plain HTTP.
  if (text.rfind("http://", 0) != 0 || text.size() <= 7) {
    error = "--public-base must begin with http:// (the tool accepts no other scheme for the addresses it is sent)";
    return false;
  }
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Compared as unsigned, because bytes above 0x7F can be negative as plain char.
    if (byte <= 0x20 || byte >= 0x7F) {
      error = "--public-base must be a plain ASCII address without spaces";
      return false;
    }
  }
  while (text.size() > 7 && text.back() == '/') text.pop_back();
  out = text;
  return true;
}

}  // namespace

// The defaults and limits named here are plain text that nothing ties to the code. They have to be
// kept in step with the initial values of ServerSettings and the bounds in ParseCommandLine.
std::string UsageText() {
  return R"(Usage:
  jov-update-server serve --catalog DIR --database DATABASE --logs DIR [options]
  jov-update-server add-account --database DATABASE SERIAL
  jov-update-server import-accounts --database DATABASE --from FILE
  jov-update-server set-admin-password --database DATABASE
  jov-update-server devices --database DATABASE [--json]
  jov-update-server help

DATABASE is the service's state (accounts, sessions, failed logins, the
fleet's records): the path of an SQLite file, made when missing, or a
PostgreSQL URL (postgresql://user@host/dbname) that several instances share.
--accounts, its earlier name, is taken as --database.

serve: answers the tool's requests. When ready it prints the port it
listens on, as one line on standard output; every request is logged as one
line on standard error.
  --catalog DIR         files the card is to hold (every regular file below DIR)
  --database DATABASE   the database (see above)
  --logs DIR            uploaded logs go to DIR/<serial>/<folder>/<name>
  --listen ADDRESS      address to listen on (default 127.0.0.1)
  --port N              port (default 8080; 0 picks a free one)
  --rules FILE          path patterns of files tested against the card's
                        manifest (one per line, "*", "**", "?", "#" comments)
  --client FILE --client-version N
                        a newer tool: clients that report a lower version
                        are sent its address instead of the list
  --manual FILE         the user manual (PDF) handed out by manual.php
  --public-base URL     http://host[:port][/prefix] in front of the client's
                        and the manual's addresses; required unless
                        --listen is a loopback address (then that address
                        and the port)
  --max-upload BYTES    largest log upload accepted (default 33554432)
  --session-idle SECONDS
                        a session ends after this idle time (default 900)
  --max-connections-per-address N
                        connections one client address may hold (default
                        256; raise it behind a proxy on another host)
  --accel-redirect PREFIX
                        downloads are sent by the reverse proxy in front:
                        replies name the file in X-Accel-Redirect under
                        PREFIX/get/ (after "BF") or PREFIX/file/
  --trusted-proxy ADDRESS
                        a reverse proxy whose X-Real-IP header names the
                        client (may be given more than once)

add-account: adds the device SERIAL, or sets its password, reading the
password as one line from standard input. SERIAL may hold letters, digits,
"-", "_" and ".".
import-accounts: copies the accounts of a text file of "SERIAL HASH" lines
(the earlier accounts file) into the database.
set-admin-password: sets the password of the status page (GET /status,
user "admin"), read from standard input.
devices: prints the fleet's records; --json as JSON.
)";
}

bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error) {
  // Starts from the defaults, so nothing of an earlier parse remains, such as proxies already in
  // the list.
  out = CommandLine{};
  // No arguments at all count as a request for help. Returning here also skips the database check
  // that the other commands have to pass.
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    out.command = Command::kHelp;
    return true;
  }
  if (args[0] == "serve") {
    out.command = Command::kServe;
  } else if (args[0] == "add-account") {
    out.command = Command::kAddAccount;
  } else if (args[0] == "import-accounts") {
    out.command = Command::kImportAccounts;
  } else if (args[0] == "set-admin-password") {
    out.command = Command::kSetAdminPassword;
  } else if (args[0] == "devices") {
    out.command = Command::kDevices;
  } else {
    error = "unknown command '" + args[0] + "'";
    return false;
  }

  ServerSettings& s = out.settings;
  // Kept apart from the value because 0 is an accepted version, so the number alone cannot show
  // whether the option was given.
  bool clientVersionGiven = false;
  std::vector<std::string> positional;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Only "--" marks an option; a word with a single "-" is positional. Whether positional words
    // are allowed is decided after the walk.
    if (option.rfind("--", 0) != 0) {
      positional.push_back(option);
      continue;
    }
    // The one option without a value, so it must be handled before the next word is taken. With
    // other commands it goes on to the checks below and is refused there.
    if (option == "--json" && out.command == Command::kDevices) {
      out.json = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      error = option + " needs a value";
      return false;
    }
    // The next word is the value whatever it looks like, even if it begins with "--". Advancing i
    // here keeps the loop from reading it again as an option.
    const std::string& value = args[++i];
    if (option == "--from" && out.command == Command::kImportAccounts) {
      out.importFrom = value;
      continue;
    }
    // --accounts: the database's earlier name, which older scripts and
    // units still give.
    const bool databaseOption = option == "--database" || option == "--accounts";
    // From here on, everything but the database option belongs to serve. Another command therefore
    // reports even a misspelt option as one it does not take, and "unknown option" appears only
    // for serve.
    const bool serveOnly = !databaseOption;
    if (serveOnly && out.command != Command::kServe) {
      error = args[0] + " does not take " + option;
      return false;
    }
    // An option given twice keeps its last value, except --trusted-proxy, which adds to a list.
    // --database and --accounts fill the same field, so the later of the two counts.
    if (option == "--catalog") {
      s.catalog = value;
    } else if (databaseOption) {
      s.database = value;
    } else if (option == "--logs") {
      s.logs = value;
    } else if (option == "--listen") {
      s.listen = value;
    } else if (option == "--port") {
      if (!ParseNumber(value, 0, 65535, s.port)) {
        error = "--port takes a number from 0 to 65535";
        return false;
      }
    } else if (option == "--rules") {
      s.rules = value;
    } else if (option == "--client") {
      s.client = value;
    } else if (option == "--client-version") {
      if (!ParseNumber(value, 0L, std::numeric_limits<long>::max(), s.clientVersion)) {
        error = "--client-version takes a whole number";
        return false;
      }
      clientVersionGiven = true;
    } else if (option == "--manual") {
      s.manual = value;
    } else if (option == "--public-base") {
      if (!ParsePublicBase(value, s.publicBase, error)) return false;
    } else if (option == "--max-upload") {
      // The upper bound is 2^40 bytes, or 1 TiB.
      if (!ParseNumber(value, std::uint64_t{1}, std::uint64_t{1} << 40, s.maxUpload)) {
        error = "--max-upload takes a number of bytes above 0";
        return false;
      }
    } else if (option == "--max-connections-per-address") {
      if (!ParseNumber(value, 1u, 65535u, s.maxConnectionsPerAddress)) {
        error = "--max-connections-per-address takes a number from 1 to 65535";
        return false;
      }
    } else if (option == "--accel-redirect") {
      // Accepts printable ASCII without spaces. Bytes above 0x7F fail whether char is signed or
      // not: as negative values they miss the lower bound, as positive ones the upper.
      const bool plain = std::all_of(value.begin(), value.end(), [](char c) { return c > 0x20 && c < 0x7F; });
      // Replies put "/get/" or "/file/" after the prefix, so it must not end in "/" itself. The
      // size test refuses an empty value before front() and back() read it.
      if (value.size() < 2 || value.front() != '/' || value.back() == '/' || !plain) {
        error = "--accel-redirect takes a path prefix such as /_jov_internal";
        return false;
      }
      s.accelRedirect = value;
    } else if (option == "--trusted-proxy") {
      s.trustedProxies.push_back(value);
    } else if (option == "--session-idle") {
      long seconds = 0;
      // Parsed into a local number because the setting is a duration. The upper bound is seven
      // days: 7 * 24 * 3600 = 604800.
      if (!ParseNumber(value, 1L, 7L * 24 * 3600, seconds)) {
        error = "--session-idle takes a number of seconds from 1 to 604800";
        return false;
      }
      s.sessionIdle = std::chrono::seconds(seconds);
    } else {
      error = "unknown option " + option;
      return false;
    }
  }

  // Help has already returned, so this holds for all remaining commands.
  if (s.database.empty()) {
    error = "--database DATABASE is needed";
    return false;
  }
  if (out.command == Command::kImportAccounts && out.importFrom.empty()) {
    error = "import-accounts needs --from FILE";
    return false;
  }
  // These commands take no positional words and have no further requirements. serve and
  // add-account go on to their own checks.
  if (out.command != Command::kServe && out.command != Command::kAddAccount) {
    if (!positional.empty()) {
      error = "unexpected argument '" + positional[0] + "'";
      return false;
    }
    return true;
  }
  if (out.command == Command::kAddAccount) {
    if (positional.size() != 1) {
      error = "add-account takes one SERIAL (the password is read from standard input)";
      return false;
    }
    out.serial = positional[0];
    return true;
  }
  // Only serve gets this far.
  if (!positional.empty()) {
    error = "unexpected argument '" + positional[0] + "'";
    return false;
  }
  // The database was checked above, so two tests are enough although the message names all three
  // options.
  if (s.catalog.empty() || s.logs.empty()) {
    error = "serve needs --catalog DIR, --database DATABASE and --logs DIR";
    return false;
  }
  // True when exactly one of the two was given: a client without a version compares true with
  // false and is refused, while both or neither pass.
  if (s.client.has_value() != clientVersionGiven) {
    error = "--client and --client-version go together";
    return false;
  }
  return true;
}

}  // namespace jov_server
