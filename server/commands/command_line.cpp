/*
 * Turns the words after the program name into a filled CommandLine, or into a message that says
 * why they are refused. ParseCommandLine finds the command first, because ParseOptions needs it to
 * decide which options are taken and where their values go. ParseOptions sets aside the words that
 * are not options, and TakePositional then gives them their meaning for that command. A last
 * switch checks that the options the command cannot do without were given. The steps share one
 * CommandLine and one error string and stop at the first failure, so after a false return the
 * CommandLine may be half filled.
 */
#include "server/commands/command_line.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "server/auth/accounts.h"
#include "server/common/address_text.h"
#include "server/fleet/fleet_actions.h"
#include "server/releases/group_rule.h"
#include "server/releases/rollout_waves.h"

namespace jov_server {

namespace {

// Reads the whole of the text as one decimal number between low and high, both included. The
// bounds and the target must have the same type, as Number is deduced from them together; that is
// why callers write 0L, 1u or std::int64_t{0}. Empty text, a leading space or a leading "+" is
// refused by from_chars, and so is a minus sign when Number is unsigned.
template <typename Number>
bool ParseNumber(const std::string& text, Number low, Number high, Number& out) {
  // The number goes into a local first, so that a refused text leaves the caller's default as it
  // was.
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for the type comes back in ec. The test of end refuses trailing characters:
  // for "80x" from_chars reads 80 and stops at the x, which is not the end of the text.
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
  // Control characters and the space are 0x20 or below; DEL and the bytes of characters outside
  // ASCII are 0x7F or above. The cast gives those bytes their values from 128 up, whether or not
  // char is signed.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) {
      error = "--public-base must be a plain ASCII address without spaces";
      return false;
    }
  }
  while (text.size() > 7 && text.back() == '/') text.pop_back();
  out = text;
  return true;
}


// Names the options that belong to serve alone. ParseOptions refuses them early for other commands
// and reaches their branches only when they are listed here, so a new serve option needs both an
// entry in this list and a branch there. --logs, --store and --rules are left out because other
// commands take them too.
bool IsServeOnly(const std::string& option) {
  static const char* const kServeOptions[] = {
      "--catalog", "--listen", "--port", "--client", "--client-version", "--manual", "--public-base",
      "--max-upload", "--max-connections-per-address", "--accel-redirect", "--trusted-proxy", "--session-idle",
      "--metrics-from", "--freshness-days"};
  // The array holds C strings, but the option is a std::string, so the comparison is of the text
  // and not of pointers.
  return std::find(std::begin(kServeOptions), std::end(kServeOptions), option) != std::end(kServeOptions);
}

// "ADDRESS[,ADDRESS...]", each kept in the text form the client's address
// is compared in.
bool ParseAddresses(const std::string& text, std::vector<std::string>& out, std::string& error) {
  // Addresses are appended to what is already in the list, so a repeated option adds to the
  // earlier ones. On a bad word the addresses before it stay in the list; the caller gives up on
  // false.
  std::size_t begin = 0;
  for (;;) {
    // Without a further comma, find returns npos, and min turns that into the end of the text. For
    // "A,B" the first turn has comma 1 and word "A"; the second begins at 2, has comma 3, the
    // text's size, and word "B", and ends the loop.
    const std::size_t comma = std::min(text.find(',', begin), text.size());
    const std::string word = text.substr(begin, comma - begin);
    std::optional<std::string> canonical = CanonicalAddress(word);
    if (!canonical) {
      error = "--metrics-from takes IPv4 or IPv6 addresses separated by commas, not \"" + word + "\"";
      return false;
    }
    out.push_back(std::move(*canonical));
    if (comma == text.size()) return true;
    // After a trailing comma begin equals the text's size, which substr still accepts. The last
    // word is then empty and goes through CanonicalAddress like the others.
    begin = comma + 1;
  }
}

// One of rollout start's options.
bool ParseRolloutOption(const std::string& option, const std::string& value, CommandLine& out, std::string& error) {
  RolloutOptions& r = out.rolloutOptions;
  // Each row ties an option to the field it fills and to its highest value, so a new numeric
  // option needs one row only. The pointers lead straight into the caller's CommandLine, and the
  // table lasts no longer than this call.
  const struct {
    const char* name;
    std::int64_t* field;
    std::int64_t high;
  } numbers[] = {{"--wave-time", &r.waveSeconds, 365LL * 24 * 3600},
                 {"--success", &r.successPercent, 100},
                 {"--max-failures", &r.maxFailures, 100000000},
                 {"--max-failure-percent", &r.maxFailurePercent, 100},
                 {"--min-sample", &r.minSample, 100000000},
                 {"--report-time", &r.reportSeconds, 365LL * 24 * 3600}};
  for (const auto& number : numbers) {
    if (option != number.name) continue;
    // The message is built from the same bound the number is tested against. A bad --wave-time,
    // for example, is answered with "takes a whole number from 0 to 31536000", which is 365 days
    // in seconds.
    if (!ParseNumber(value, std::int64_t{0}, number.high, *number.field)) {
      error = option + " takes a whole number from 0 to " + std::to_string(number.high);
      return false;
    }
    return true;
  }
  if (option == "--group") {
    out.name = value;
  } else if (option == "--release") {
    out.release = value;
  } else if (option == "--waves") {
    // ParseWaves serves here as a check and writes its own message; what is kept is the text as
    // given.
    if (!ParseWaves(value, error)) return false;
    r.waves = value;
  } else {
    error = "rollout start does not take " + option;
    return false;
  }
  return true;
}

// One of retention set's options.
bool ParseRetentionOption(const std::string& option, const std::string& value, RetentionChange& change,
                          std::string& error) {
  // The fields are optional so that a 0 that was given, which means kept for ever, differs from an
  // option that was not given. ParseCommandLine relies on this when it checks that the command
  // changes something.
  const struct {
    const char* name;
    std::optional<std::int64_t>* field;
  } days[] = {{"--logs-days", &change.logsDays},
              {"--outcomes-days", &change.outcomesDays},
              {"--releases-days", &change.releasesDays},
              {"--audit-days", &change.auditDays}};
  for (const auto& day : days) {
    if (option != day.name) continue;
    std::int64_t number = 0;
    // A century at most: days times a day's seconds stay far inside the
    // times' range.
    if (!ParseNumber(value, std::int64_t{0}, std::int64_t{36500}, number)) {
      error = option + " takes a number of days from 0 (kept for ever) to 36500";
      return false;
    }
    *day.field = number;
    return true;
  }
  // The options counted in days have returned by now, so --audit-archive is the one name left to
  // accept. Its value is a folder and is stored as it stands.
  if (option != "--audit-archive") {
    error = "retention set does not take " + option;
    return false;
  }
  change.auditArchive = value;
  return true;
}

// The options after the command's words; the other arguments, in order,
// go to `positional`.
bool ParseOptions(const std::vector<std::string>& args, std::size_t first, const std::string& commandName,
                  CommandLine& out, std::vector<std::string>& positional, bool& clientVersionGiven,
                  std::string& error) {
  // Walks the arguments once, from the first word after the command. Options without a value are
  // handled first, then the value is taken, and one chain of branches stores it. Giving an option
  // again replaces its value, except for the ones that collect a list: --archive, --tag, --remove,
  // --trusted-proxy and --metrics-from.
  ServerSettings& s = out.settings;
  const Command command = out.command;
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Only words that begin with two dashes are options; a word such as "-x" counts as positional
    // and is left for TakePositional to judge. Options and positional words may therefore be mixed
    // in any order.
    if (option.rfind("--", 0) != 0) {
      positional.push_back(option);
      continue;
    }
    // The options that stand alone must be dealt with before the test for a value below. Otherwise
    // "devices --json" would be refused for want of a value, and a --json further forward would
    // swallow the next word.
    if (option == "--json" &&
        (command == Command::kDevices || command == Command::kAuditList || command == Command::kCheckStore)) {
      out.json = true;
      continue;
    }
    // These flags choose which key is rotated. More than one is accepted here, since the order of
    // the arguments is open; ParseCommandLine counts them at the end.
    if ((option == "--console" || option == "--audit" || option == "--freshness") &&
        command == Command::kSecretsRotate) {
      (option == "--console" ? out.rotateConsole : option == "--audit" ? out.rotateAudit : out.rotateFreshness) = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      error = option + " needs a value";
      return false;
    }
    // Moving i on here keeps the value from being read as an argument of its own in the next turn.
    // The value is taken whatever it looks like, so the text after --notes may itself begin with
    // dashes.
    const std::string& value = args[++i];
    const bool serveOnly = IsServeOnly(option);
    // Past this test, a serve-only option means that the command is serve, so the branches for
    // such options further down do not test the command again.
    if (serveOnly && command != Command::kServe) {
      error = commandName + " does not take " + option;
      return false;
    }
    const auto takenBy = [&](std::initializer_list<Command> commands) {
      return std::find(commands.begin(), commands.end(), command) != commands.end();
    };
    // --accounts: the database's earlier name, which older scripts and
    // units still give.
    if (option == "--database" || option == "--accounts") {
      // The order of this chain matters. --database and --secrets are accepted for every command
      // here, whether the command can use them or not; for the secrets commands, ParseCommandLine
      // refuses a database afterwards.
      s.database = value;
    } else if (option == "--secrets") {
      s.secrets = value;
    } else if (option == "--head" && command == Command::kAuditVerify) {
      out.auditHead = value;
    } else if (option == "--archive" && command == Command::kAuditVerify) {
      out.auditArchives.push_back(value);
    } else if (option == "--logs" && takenBy({Command::kServe, Command::kCheckStore, Command::kRetentionRun})) {
      s.logs = value;
    } else if (command == Command::kRetentionSet) {
      // Takes whatever else is given to retention set, and refuses unknown names itself. It must
      // stay below --database and --secrets, or it would refuse them; a branch for retention set
      // placed after it would not be reached.
      if (!ParseRetentionOption(option, value, out.retention, error)) return false;
    } else if (option == "--grace" && command == Command::kSecretsRotate) {
      // The limit is 366 days, 31622400 seconds, so that a leap year fits as well. 0 is allowed
      // and leaves the old key no time.
      if (!ParseNumber(value, std::int64_t{0}, std::int64_t{366} * 24 * 3600, out.graceSeconds)) {
        error = "--grace takes seconds, from 0 to a year";
        return false;
      }
    } else if (option == "--from" && takenBy({Command::kImportAccounts, Command::kReleaseCreate, Command::kImportTags})) {
      out.importFrom = value;
    } else if (option == "--store" && takenBy({Command::kServe, Command::kReleaseCreate, Command::kReleaseStorePrune,
                                              Command::kCheckStore, Command::kRetentionRun})) {
      s.store = value;
    } else if (option == "--rules" && takenBy({Command::kServe, Command::kReleaseCreate})) {
      s.rules = value;
    } else if (option == "--name" && command == Command::kReleaseCreate) {
      out.name = value;
    } else if (option == "--notes" && command == Command::kReleaseCreate) {
      out.notes = value;
    } else if (option == "--expires-days" && command == Command::kReleaseCreate) {
      if (!ParseNumber(value, std::int64_t{1}, std::int64_t{3650}, out.expiresDays)) {
        error = "--expires-days takes a number of days from 1 to 3650";
        return false;
      }
    } else if (option == "--patch-bases" && command == Command::kReleaseCreate) {
      if (!ParseNumber(value, 0, 16, out.patchBases)) {
        error = "--patch-bases takes a number of earlier releases from 0 to 16";
        return false;
      }
    } else if (option == "--out" && command == Command::kReleaseDocument) {
      out.outFile = value;
    } else if (option == "--key" && command == Command::kReleaseSign) {
      out.keyFile = value;
    } else if (option == "--rule" && command == Command::kGroupSet) {
      std::string why;
      // The rule is parsed only to refuse a bad one at once, with the reason in the message. What
      // is passed on is the rule's text, so whoever uses it parses it again.
      if (!ParseGroupRule(value, why)) {
        error = "--rule: " + why;
        return false;
      }
      out.rule = value;
    } else if (option == "--position" && command == Command::kGroupSet) {
      std::int64_t position = 0;
      // Positions run from 0 to 2 to the power of 40. The number is read into a local, so that
      // out.position is set only by a number that was accepted.
      if (!ParseNumber(value, std::int64_t{0}, std::int64_t{1} << 40, position)) {
        error = "--position takes a whole number";
        return false;
      }
      out.position = position;
    } else if (option == "--tag" && takenBy({Command::kAddAccount, Command::kTag})) {
      std::pair<std::string, std::string> tag;
      // ParseTag splits and checks the text and writes the message itself. Tags are collected in
      // the order given, and one name given twice is kept twice here.
      if (!ParseTag(value, tag, error)) return false;
      out.tags.push_back(std::move(tag));
    } else if (option == "--role" && takenBy({Command::kOperatorAdd, Command::kTokenCreate})) {
      if (!IsOperatorRole(value)) {
        error = "--role takes viewer or operator";
        return false;
      }
      out.role = value;
    } else if (option == "--format" && command == Command::kAuditExport) {
      if (value != "csv" && value != "json") {
        error = "--format takes csv or json";
        return false;
      }
      out.format = value;
    } else if (option == "--remove" && command == Command::kTag) {
      out.untag.push_back(value);
    } else if (command == Command::kRolloutStart) {
      // Works as the branch for retention set does: what is left for rollout start goes to its own
      // parser, which also words the refusal. It must come after the shared options and before the
      // general refusal below.
      if (!ParseRolloutOption(option, value, out, error)) return false;
    } else if (!serveOnly) {
      // Ends the part of the chain for options that are not serve's alone. A misspelt option ends
      // here too: "serve --prot 80" is answered with "serve does not take --prot". The branches
      // below are reached only by names listed in IsServeOnly.
      error = commandName + " does not take " + option;
      return false;
    } else if (option == "--catalog") {
      s.catalog = value;
    } else if (option == "--listen") {
      s.listen = value;
    } else if (option == "--port") {
      // 0 is a valid port here and asks for a free one, so it cannot stand for "not given".
      if (!ParseNumber(value, 0, 65535, s.port)) {
        error = "--port takes a number from 0 to 65535";
        return false;
      }
    } else if (option == "--client") {
      s.client = value;
    } else if (option == "--client-version") {
      // The upper bound is the type's own limit, so a larger number is refused by from_chars as
      // out of range and not by the comparison.
      if (!ParseNumber(value, 0L, std::numeric_limits<long>::max(), s.clientVersion)) {
        error = "--client-version takes a whole number";
        return false;
      }
      // 0 is a valid version, so the number itself cannot show whether the option was given. The
      // flag records it for the check in ParseCommandLine that --client and --client-version come
      // together.
      clientVersionGiven = true;
    } else if (option == "--manual") {
      s.manual = value;
    } else if (option == "--public-base") {
      if (!ParsePublicBase(value, s.publicBase, error)) return false;
    } else if (option == "--max-upload") {
      // From one byte to 2 to the power of 40, which is one tebibyte. The type is unsigned, so
      // "-1" is refused as unreadable and does not wrap round to a huge limit.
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
      // A byte outside ASCII fails this test with either kind of char: where char is signed it is
      // negative and fails the first comparison, where it is unsigned it fails the second.
      const bool plain = std::all_of(value.begin(), value.end(), [](char c) { return c > 0x20 && c < 0x7F; });
      // The size is tested first because front and back need a text that is not empty; it also
      // refuses "/" alone. A slash at the end is refused because the folder's own part, such as
      // /catalog/, is put after the prefix and brings its slash.
      if (value.size() < 2 || value.front() != '/' || value.back() == '/' || !plain) {
        error = "--accel-redirect takes a path prefix such as /_jov_internal";
        return false;
      }
      s.accelRedirect = value;
    } else if (option == "--trusted-proxy") {
      s.trustedProxies.push_back(value);
    } else if (option == "--metrics-from") {
      if (!ParseAddresses(value, s.metricsFrom, error)) return false;
    } else if (option == "--freshness-days") {
      if (!ParseNumber(value, std::int64_t{1}, std::int64_t{365}, s.freshnessDays)) {
        error = "--freshness-days takes a number of days from 1 to 365";
        return false;
      }
    } else if (option == "--session-idle") {
      long seconds = 0;
      // Seven days of seconds make the 604800 of the message, which is written out by hand and has
      // to change with the bound. 0 is refused, so a session has at least one second of idle time.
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
  return true;
}

// How many words the command takes after itself, and what they are.
bool TakePositional(const std::string& commandName, std::vector<std::string>& positional, CommandLine& out,
                    std::string& error) {
  // Compares the number of words and words the refusal in one place. A case that has passed it may
  // index positional up to count without a further test.
  const auto exactly = [&](std::size_t count, const char* what) {
    if (positional.size() == count) return true;
    error = commandName + " takes " + what;
    return false;
  };
  switch (out.command) {
    case Command::kAddAccount:
      // One word only: a password typed after the serial makes two words and is refused, which
      // points the user to standard input.
      if (!exactly(1, "one SERIAL (the password is read from standard input)")) return false;
      out.serial = positional[0];
      return true;
    case Command::kTag:
      // Looks at the tags as well as the words, which works because ParseOptions has already
      // filled them. A tag command that neither sets nor removes anything is refused here.
      if (positional.size() != 1 || (out.tags.empty() && out.untag.empty())) {
        error = "tag takes a SERIAL and --tag NAME=VALUE or --remove NAME";
        return false;
      }
      out.serial = positional[0];
      return true;
    case Command::kReleaseShow:
    case Command::kReleaseDocument:
    case Command::kReleaseSign:
      if (!exactly(1, "one RELEASE (its number or name)")) return false;
      out.release = positional[0];
      return true;
    case Command::kReleaseSignatures:
      if (!exactly(2, "a RELEASE and the FILE of its signed copy")) return false;
      out.release = positional[0];
      out.documentFile = positional[1];
      return true;
    case Command::kRootAdd:
      if (!exactly(1, "one FILE (a signed root document)")) return false;
      out.documentFile = positional[0];
      return true;
    case Command::kGroupSet:
    case Command::kGroupRemove:
      if (!exactly(1, "one GROUP name")) return false;
      out.name = positional[0];
      // The name is checked for set and remove, which share this case. The name has already been
      // stored by then, but the false return makes the whole command line void.
      if (!IsTagWord(out.name)) {
        error = "a group's name holds letters, digits and -_.:/+@ (at most 64)";
        return false;
      }
      return true;
    case Command::kGroupFollow:
      if (!exactly(2, "a GROUP and a RELEASE")) return false;
      out.name = positional[0];
      out.release = positional[1];
      return true;
    case Command::kPin:
      if (!exactly(2, "a SERIAL and a RELEASE")) return false;
      out.serial = positional[0];
      out.release = positional[1];
      return true;
    case Command::kUnpin:
      if (!exactly(1, "one SERIAL")) return false;
      out.serial = positional[0];
      return true;
    case Command::kRolloutPause:
    case Command::kRolloutResume:
    case Command::kRolloutAbort:
      if (!exactly(1, "one ROLLOUT (its number)")) return false;
      out.rollout = positional[0];
      return true;
    case Command::kOperatorAdd:
    case Command::kOperatorRemove:
    case Command::kTokenCreate:
    case Command::kTokenRevoke: {
      // Operators and tokens follow the same rule for names, so they share the case; token only
      // selects the wording of the messages.
      const bool token = out.command == Command::kTokenCreate || out.command == Command::kTokenRevoke;
      if (!exactly(1, token ? "one token NAME" : "one operator NAME")) return false;
      out.name = positional[0];
      if (!IsValidOperatorName(out.name)) {
        error = std::string(token ? "a token's" : "an operator's") +
                " name is 1 to 64 visible ASCII characters without ':'";
        return false;
      }
      return true;
    }
    case Command::kRolloutStatus:
      // With two or more words exactly(1, ...) cannot succeed; it is called for its message and
      // its false. No word at all is allowed and leaves out.rollout empty.
      if (positional.size() > 1) return exactly(1, "at most one ROLLOUT (its number)");
      if (!positional.empty()) out.rollout = positional[0];
      return true;
    default:
      // Commands without a case above take no words, so the first stray one is named in the
      // message. A new command that takes words needs its own case, or it will be refused here.
      if (positional.empty()) return true;
      error = "unexpected argument '" + positional[0] + "'";
      return false;
  }
}

}  // namespace

// The help text is one raw string literal, printed as it stands with its line breaks and quotes. A
// closing parenthesis directly followed by a double quote would end it early, so the text must not
// hold that pair. Its defaults and limits are typed by hand: when a bound, an option or a command
// changes in the parsers, it has to be changed here as well.
std::string UsageText() {
  return R"(Usage:
  jov-update-server serve --catalog DIR --database DATABASE --logs DIR [options]
  jov-update-server add-account --database DATABASE SERIAL
  jov-update-server import-accounts --database DATABASE --from FILE
  jov-update-server set-admin-password --database DATABASE
  jov-update-server devices --database DATABASE [--json]
  jov-update-server release create --database DATABASE --store DIR --from DIR --name NAME [--notes TEXT] [--rules FILE]
                                   [--expires-days D] [--patch-bases N]
  jov-update-server release list --database DATABASE
  jov-update-server release show --database DATABASE RELEASE
  jov-update-server release store-prune --database DATABASE --store DIR
  jov-update-server release document --database DATABASE RELEASE [--out FILE]
  jov-update-server release signatures --database DATABASE RELEASE FILE
  jov-update-server release sign --database DATABASE RELEASE --key SECRET_KEY_FILE
  jov-update-server root add --database DATABASE FILE
  jov-update-server group set --database DATABASE GROUP [--rule RULE] [--position N]
  jov-update-server group follow --database DATABASE GROUP RELEASE
  jov-update-server group remove --database DATABASE GROUP
  jov-update-server group list --database DATABASE
  jov-update-server tag --database DATABASE SERIAL [--tag NAME=VALUE]... [--remove NAME]...
  jov-update-server import-tags --database DATABASE --from FILE
  jov-update-server pin --database DATABASE SERIAL RELEASE
  jov-update-server unpin --database DATABASE SERIAL
  jov-update-server rollout start --database DATABASE --group GROUP --release RELEASE --waves SIZES [options]
  jov-update-server rollout pause|resume|abort --database DATABASE ROLLOUT
  jov-update-server rollout status --database DATABASE [ROLLOUT]
  jov-update-server operator add --database DATABASE NAME --role viewer|operator
  jov-update-server operator remove --database DATABASE NAME
  jov-update-server operator list --database DATABASE
  jov-update-server audit verify --database DATABASE [--head COUNT:DIGEST]
  jov-update-server audit verify --archive FILE...
  jov-update-server audit head --database DATABASE
  jov-update-server audit list --database DATABASE [--json]
  jov-update-server audit export --database DATABASE --format csv|json
  jov-update-server token create --database DATABASE NAME --role viewer|operator
  jov-update-server token revoke --database DATABASE NAME
  jov-update-server token list --database DATABASE
  jov-update-server check-store --database DATABASE [--logs DIR] [--store DIR] [--json]
  jov-update-server retention show --database DATABASE
  jov-update-server retention set --database DATABASE [--logs-days N] [--outcomes-days N] [--releases-days N]
                                  [--audit-days N] [--audit-archive DIR]
  jov-update-server retention run --database DATABASE [--logs DIR] [--store DIR]
  jov-update-server secrets init --secrets FILE
  jov-update-server secrets rotate --secrets FILE --console [--grace SECONDS] | --audit | --freshness
  jov-update-server help

Every command takes --secrets FILE, the service's secrets file (the keys
that sign the console's sessions and authenticate the audit log); without
it, JOV_SECRETS names it, or systemd's credential jov-update-secrets, else
~/.config/jov-update-server/secrets is used (made when missing).

DATABASE is the service's state (accounts, sessions, failed logins, the
fleet's records): the path of an SQLite file, made when missing, or a
PostgreSQL URL (postgresql://user@host/dbname) that several instances share.
--accounts, its earlier name, is taken as --database.

serve: answers the tool's requests. When ready it prints the port it
listens on, as one line on standard output; every request is logged as one
line on standard error.
  --catalog DIR         files the card is to hold (every regular file below DIR)
  --store DIR           serve releases instead: each device gets the release
                        of its group (or its pin), files from the content
                        store DIR that release create fills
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
  --freshness-days D    the life of the freshness documents the instances
                        sign (default 7; a new one is made at half of it)
  --max-connections-per-address N
                        connections one client address may hold (default
                        256; raise it behind a proxy on another host)
  --accel-redirect PREFIX
                        downloads are sent by the reverse proxy in front:
                        replies name the file in X-Accel-Redirect relative
                        to its folder, under PREFIX/catalog/ (after "BF"),
                        PREFIX/client/ or PREFIX/manual/
  --trusted-proxy ADDRESS
                        a reverse proxy whose X-Real-IP header names the
                        client (may be given more than once)
  --metrics-from ADDRESS[,ADDRESS...]
                        client addresses that may read GET /metrics
                        without a token (behind --trusted-proxy, the
                        addresses it names)

add-account: adds the device SERIAL, or sets its password, reading the
password as one line from standard input. SERIAL may hold letters, digits,
"-", "_" and ".".
import-accounts: copies the accounts of a text file of "SERIAL HASH" lines
(the earlier accounts file) into the database.
set-admin-password: sets the password of the operator "admin" (made with
the role operator when missing), read from standard input.
devices: prints the fleet's records; --json as JSON.

release create: makes an immutable, numbered release of the files below
--from (named, ordered and checked as --catalog would publish them; only
regular files and links to them inside the folder), copied into the
content store --store (a file already there is stored once). NAME and
--notes are UTF-8 without control characters; NAME is not all digits.
RELEASE is a release's number or name, never one for the other: #N is
number N, digits are a number, anything else a name. release list,
release show: the releases, and one release's files. release store-prune:
removes the store's files no release lists (once creates under way have
ended). release create also makes the release's document for the maker's
release keys to sign, expiring after --expires-days (default 365), and
each file's compressed form and patches from the files at the same path
of the releases the groups follow and of the --patch-bases releases made
last before it (default 3; 0: only those the groups follow).

Signed releases: root add imports a root document of the maker's offline
keys (the first signed by its own root keys, each next version by the
root keys of the one before and its own). release document writes a
release's document with the signatures it has so far (to FILE, else to
standard output) for offline signing (jov-sign document-sign); release
signatures imports the signatures of a signed copy (FILE) and says how many
of the threshold are present; release sign signs it here with a secret key
file of jov-sign keygen. A release is served to signing tools once it has
its threshold.
group set: makes or changes a device group. RULE is NAME=VALUE terms, all
of which a device's tags must meet ("model=JOV-R2 customer=acme|globex";
"serial=A|B" names devices); groups are tried by position, and a device
belongs to the first it meets. The group "default" holds every other
device. group follow: the group's devices get RELEASE at their next check
(a device of a group that follows none gets the default group's).
tag: sets (--tag NAME=VALUE) or removes (--remove NAME) a device's tags;
add-account takes --tag too. import-tags sets the tags of a text file of
"SERIAL NAME=VALUE [NAME=VALUE...]" lines, checked whole first. pin: the device gets RELEASE whatever its
group; unpin: it follows its group again.

operator add: adds an operator, or sets its role and password (read as
one line from standard input). Operators open the status page (GET /status)
with their NAME and password; NAME is 1 to 64 visible ASCII characters
without ":". operator remove, operator list: as they say.
audit verify: walks the audit log's chain, checking each entry with the
audit keys of the secrets file; "chain intact" and exit 0, or the first
entry edited, removed, forged or out of place and exit 1. With --head, also
that the log still holds a head recorded earlier (entries cut off the end).
After a cut (retention), the log is verified from the cut, whose record
is authenticated; audit verify --archive FILE verifies a file of entries
cut off, on its own (no database).
audit head: prints the head, COUNT:DIGEST, as every instance logs it. audit list:
the log (--json as JSON); audit export: the whole log as CSV (with a
header) or JSON. Every change made by a command is in the log, with the
system user who made it.

token create: makes an API token for a program and prints it once, as one
line on standard output; only its SHA-256 is kept. Programs send it as
"Authorization: Bearer TOKEN" to GET /metrics (either role may read it).
A revoked token's NAME may be used again. token revoke: the token is
refused from then on. token list: names, roles, when made and revoked.

check-store: whether the database and the folders beside it agree (after
a restore of each from its own backup): log index rows whose file in
--logs is missing or of another size, files in --logs no row names
(uploads under way left out), contents the releases list that --store
lacks or holds with another size, and files of --store no kept release
lists. Changes nothing. Exit 0: they agree; 1: they do not (each
disagreement a line, --json as JSON); 2: something could not be read.
retention show, retention set: the retention policy every instance
follows: days of logs (by when received), of the outcomes and rollout
memberships of rollouts over (by when they ended), of releases no group,
pin or rollout under way uses (then retired: their files go), and of the
audit log (written to a file in --audit-archive first); 0 keeps for ever,
as every kind is until set. Once a day one instance applies it in small
batches; retention run applies it now (--logs and --store name the folders
whose files go).

secrets init: makes the secrets file FILE (mode 0600; refused when it
exists). secrets rotate --console: a new key signs the console's sessions;
the old one still verifies for --grace seconds (default 43200, the longest
session; 0 signs everyone out at once). secrets rotate --audit: a new key
authenticates the audit log's entries from now on; the old ones stay to
verify the entries they made. secrets rotate --freshness: a new freshness
key replaces the old one (name its public key, printed, in a new root).
Instances read the file again within seconds.
)";
}

bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error) {
  // Starting from a fresh CommandLine puts the defaults back, so nothing of an earlier parse
  // remains. The error string is not cleared, and the last line takes any text in it for a
  // failure, so the caller has to pass it in empty.
  out = CommandLine{};
  // The test for no arguments comes first, as the others read args[0]. Help returns before any
  // option is looked at, so it needs no database and ignores the words after it.
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    out.command = Command::kHelp;
    return true;
  }
  // Commands of two words: "release create", "group set", ...
  static const std::pair<std::string_view, Command> kCommands[] = {
      {"serve", Command::kServe},
      {"add-account", Command::kAddAccount},
      {"import-accounts", Command::kImportAccounts},
      {"set-admin-password", Command::kSetAdminPassword},
      {"devices", Command::kDevices},
      {"release create", Command::kReleaseCreate},
      {"release list", Command::kReleaseList},
      {"release show", Command::kReleaseShow},
      {"release store-prune", Command::kReleaseStorePrune},
      {"group set", Command::kGroupSet},
      {"group follow", Command::kGroupFollow},
      {"group remove", Command::kGroupRemove},
      {"group list", Command::kGroupList},
      {"tag", Command::kTag},
      {"import-tags", Command::kImportTags},
      {"pin", Command::kPin},
      {"unpin", Command::kUnpin},
      {"rollout start", Command::kRolloutStart},
      {"rollout pause", Command::kRolloutPause},
      {"rollout resume", Command::kRolloutResume},
      {"rollout abort", Command::kRolloutAbort},
      {"rollout status", Command::kRolloutStatus},
      {"operator add", Command::kOperatorAdd},
      {"operator remove", Command::kOperatorRemove},
      {"operator list", Command::kOperatorList},
      {"audit verify", Command::kAuditVerify},
      {"audit list", Command::kAuditList},
      {"audit export", Command::kAuditExport},
      {"token create", Command::kTokenCreate},
      {"token revoke", Command::kTokenRevoke},
      {"token list", Command::kTokenList},
      {"audit head", Command::kAuditHead},
      {"secrets init", Command::kSecretsInit},
      {"secrets rotate", Command::kSecretsRotate},
      {"root add", Command::kRootAdd},
      {"release document", Command::kReleaseDocument},
      {"release signatures", Command::kReleaseSignatures},
      {"release sign", Command::kReleaseSign},
      {"check-store", Command::kCheckStore},
      {"retention show", Command::kRetentionShow},
      {"retention set", Command::kRetentionSet},
      {"retention run", Command::kRetentionRun},
  };
  // The index of the first argument that is not part of the command's name: 1 for "serve", 2 for
  // "release create".
  std::size_t first = 1;
  std::string commandName = args[0];
  // The first words listed here are joined to the next word with one space, the form the two-word
  // entries of the table have. A new family of commands must be added to this condition as well as
  // to the table. "release" on its own stays one word, matches no entry and is reported as
  // unknown.
  if ((args[0] == "release" || args[0] == "group" || args[0] == "rollout" || args[0] == "operator" ||
       args[0] == "audit" || args[0] == "token" || args[0] == "secrets" || args[0] == "root" ||
       args[0] == "retention") &&
      args.size() > 1) {
    commandName += " " + args[1];
    first = 2;
  }
  const auto known = std::find_if(std::begin(kCommands), std::end(kCommands),
                                   [&](const auto& command) { return command.first == commandName; });
  if (known == std::end(kCommands)) {
    error = "unknown command '" + commandName + "'";
    return false;
  }
  // Must be set before ParseOptions runs, which reads the command from out to decide what each
  // option means.
  out.command = known->second;
  std::vector<std::string> positional;
  bool clientVersionGiven = false;
  if (!ParseOptions(args, first, commandName, out, positional, clientVersionGiven, error)) return false;
  const bool secretsOnly = out.command == Command::kSecretsInit || out.command == Command::kSecretsRotate;
  // The secrets commands work on the file alone. They want it named on the command line, even
  // though other commands can do without the option, and they refuse a database rather than ignore
  // it.
  if (secretsOnly && (out.settings.secrets.empty() || !out.settings.database.empty())) {
    error = commandName + " takes --secrets FILE and no database";
    return false;
  }
  // An archive of the audit log is verified on its own.
  const bool archivesOnly = out.command == Command::kAuditVerify && !out.auditArchives.empty();
  // serve is covered by this test too, so its own check further down looks only at the folders,
  // though its message names the database as well.
  if (out.settings.database.empty() && !secretsOnly && !archivesOnly) {
    error = "--database DATABASE is needed";
    return false;
  }
  // Runs after the options, because the tag command's check needs the tags they set.
  if (!TakePositional(commandName, positional, out, error)) return false;
  // Checks what could not be judged while the options were still being read, since they come in
  // any order. A case reports a failure by writing to error; the return at the end turns that into
  // the result.
  switch (out.command) {
    case Command::kImportAccounts:
    case Command::kImportTags:
      if (out.importFrom.empty()) error = commandName + " needs --from FILE";
      break;
    case Command::kReleaseCreate:
      // importFrom holds the folder of --from here, while for the two import commands above it
      // holds a file.
      if (out.importFrom.empty() || out.name.empty() || !out.settings.store) {
        error = "release create needs --from DIR, --name NAME and --store DIR";
      }
      break;
    case Command::kReleaseStorePrune:
      if (!out.settings.store) error = "release store-prune needs --store DIR";
      break;
    case Command::kRolloutStart:
      if (out.name.empty() || out.release.empty()) error = "rollout start needs --group GROUP and --release RELEASE";
      break;
    case Command::kOperatorAdd:
    case Command::kTokenCreate:
      if (out.role.empty()) error = commandName + " needs --role viewer|operator";
      break;
    case Command::kAuditExport:
      if (out.format.empty()) error = "audit export needs --format csv|json";
      break;
    case Command::kSecretsRotate:
      // The three flags are added as 0 or 1, so the sum is how many were given. None makes 0 and
      // --console with --audit makes 2; both are refused, and one run rotates one key.
      if (out.rotateConsole + out.rotateAudit + out.rotateFreshness != 1) {
        error = "secrets rotate takes one of --console, --audit and --freshness";
      }
      break;
    case Command::kReleaseSign:
      if (out.keyFile.empty()) error = "release sign needs --key SECRET_KEY_FILE";
      break;
    case Command::kCheckStore:
      // One folder is enough, since the logs and the store can each be compared with the database
      // alone.
      if (out.settings.logs.empty() && !out.settings.store) error = "check-store needs --logs DIR, --store DIR or both";
      break;
    case Command::kRetentionSet: {
      const RetentionChange& r = out.retention;
      // The tests ask whether an option was given and not what its number is, so "--logs-days 0"
      // counts as a change and passes.
      if (!r.logsDays && !r.outcomesDays && !r.releasesDays && !r.auditDays && !r.auditArchive) {
        error = "retention set takes --logs-days, --outcomes-days, --releases-days, --audit-days or --audit-archive";
      }
      break;
    }
    case Command::kServe:
      // Either source of files will do, but the log folder is needed with both.
      if ((out.settings.catalog.empty() && !out.settings.store) || out.settings.logs.empty()) {
        error = "serve needs --catalog DIR (or --store DIR), --database DATABASE and --logs DIR";
      } else if (out.settings.client.has_value() != clientVersionGiven) {
        error = "--client and --client-version go together";
      }
      break;
    default:
      break;
  }
  // Whether a case above wrote a message is the only sign of failure at this point, so a new check
  // has to set error to have any effect.
  return error.empty();
}

}  // namespace jov_server
