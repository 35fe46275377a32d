// jov-update-server: the reference update server of the JOV-R update tool.
// See `jov-update-server help` for its command line.

#include <pthread.h>
#include <sys/resource.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "server/auth/account_import.h"
#include "server/auth/accounts.h"
#include "server/commands/command_line.h"
#include "server/commands/command_storage.h"
#include "server/commands/history_commands.h"
#include "server/fleet/fleet_report.h"
#include "server/commands/operator_commands.h"
#include "server/commands/release_commands.h"
#include "server/commands/secrets_commands.h"
#include "server/storage/storage.h"
#include "server/update_server.h"

namespace {

// One line from standard input, without echo when it is a terminal.
bool ReadPassword(const std::string& whose, std::string& password) {
  // The prompt and the echo change are for a terminal only, so a password piped in by a script is
  // read as it comes. The prompt goes to stderr, which keeps stdout free for a command's real
  // output.
  const bool terminal = isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (terminal) {
    std::fprintf(stderr, "Password for %s: ", whose.c_str());
    std::fflush(stderr);
    if (tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // TCSAFLUSH also drops input typed but not yet read, so keys pressed before the echo went
      // off do not become part of the password.
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
  }
  const bool got = static_cast<bool>(std::getline(std::cin, password));
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The user's own Enter was not echoed, so the cursor is moved to a new line here.
    std::fprintf(stderr, "\n");
  }
  // getline removes only the line feed; a line ending in CR LF would otherwise store "secret\r"
  // for "secret".
  if (!password.empty() && password.back() == '\r') password.pop_back();
  // An empty line still gives true, with an empty password; false means that input ended before
  // any character came.
  return got || !password.empty();
}

// Callers take null as failure and return 1 without a message of their own.
std::unique_ptr<jov_server::Storage> OpenDatabase(const jov_server::CommandLine& commandLine) {
  return jov_server::OpenCommandStorage(commandLine);
}

int AddAccount(const jov_server::CommandLine& commandLine) {
  // Checked before the database is opened and the password asked for, so a mistyped serial costs
  // nothing.
  if (!jov_server::IsValidSerial(commandLine.serial)) {
    std::fprintf(stderr,
                 "jov-update-server: the serial number may hold only letters, digits, '-', '_' and '.' "
                 "(at most 64, not starting with '.')\n");
    return 1;
  }
  std::unique_ptr<jov_server::Storage> storage = OpenDatabase(commandLine);
  if (!storage) return 1;
  std::string password;
  if (!ReadPassword(commandLine.serial, password)) {
    std::fprintf(stderr, "jov-update-server: no password on standard input\n");
    return 1;
  }
  std::string error;
  bool tagsFailed = false;
  // The password and the tags are set inside one audited call, so one entry covers both, and a
  // false from either step fails the whole command. The entry's text is built from the command
  // line before anything runs.
  const bool ok = storage->Audited(
      jov_server::CommandLineEntry("add-account", commandLine.serial, "",
                                   "password set" + std::string(commandLine.tags.empty() ? "" : ", tags ") +
                                       jov_server::TagChangeText(commandLine.tags, commandLine.untag)),
      [&] {
        if (!jov_server::SetAccountPassword(*storage, commandLine.serial, password, error)) return false;
        // Reached only once the password was accepted. The flag lets the code below tell this
        // failure, which needs no second message, from one of the password or of the storage.
        tagsFailed = !jov_server::ApplyTags(*storage, commandLine);
        return !tagsFailed;
      });
  if (tagsFailed) return 1;  // said why already
  // The password step may leave its reason in error; when that is empty, the storage's last error
  // is shown instead. The other account commands here choose their text the same way.
  if (!ok) return jov_server::CommandFailed(error.empty() ? storage->LastError() : error);
  std::fprintf(stderr, "jov-update-server: account %s saved\n", commandLine.serial.c_str());
  return 0;
}

int ImportAccounts(const jov_server::CommandLine& commandLine) {
  std::unique_ptr<jov_server::Storage> storage = OpenDatabase(commandLine);
  if (!storage) return 1;
  std::size_t imported = 0;
  std::string error;
  // The count is known once the file is read, before the one transaction
  // that stores it all and writes the entry: the entry is filled in then.
  jov_server::AuditEntry entry = jov_server::CommandLineEntry("import-accounts", commandLine.importFrom);
  // The entry is a named variable, not a temporary as in the other commands, because the callback
  // inside this call still changes it: 12 accounts in the file make its after text "12 accounts".
  // Building the text before the call would record no count.
  const bool ok = storage->Audited(entry, [&] {
    return jov_server::ImportAccountsFile(*storage, commandLine.importFrom, imported, error, [&](std::size_t count) {
      entry.after = std::to_string(count) + " accounts";
    });
  });
  if (!ok) return jov_server::CommandFailed(error.empty() ? storage->LastError() : error);
  std::fprintf(stderr, "jov-update-server: %zu accounts imported\n", imported);
  return 0;
}

int SetAdminPassword(const jov_server::CommandLine& commandLine) {
  std::unique_ptr<jov_server::Storage> storage = OpenDatabase(commandLine);
  if (!storage) return 1;
  std::string password;
  // Asked for only after the database has opened, so nobody types a password for a command that
  // cannot go on.
  if (!ReadPassword("the status page (user admin)", password)) {
    std::fprintf(stderr, "jov-update-server: no password on standard input\n");
    return 1;
  }
  std::string error;
  const bool ok = storage->Audited(jov_server::CommandLineEntry("set-admin-password", jov_server::kAdminOperator, "",
                                                                "password set"),
                                   [&] { return jov_server::SetAdminPassword(*storage, password, error); });
  if (!ok) return jov_server::CommandFailed(error.empty() ? storage->LastError() : error);
  std::fprintf(stderr, "jov-update-server: password of the operator admin saved\n");
  return 0;
}

int OperatorCommand(const jov_server::CommandLine& commandLine) {
  std::unique_ptr<jov_server::Storage> storage = OpenDatabase(commandLine);
  if (!storage) return 1;
  // The audit and token commands come through here as well; adding an operator is the one that
  // needs a password, so the rest go on without reading standard input.
  if (commandLine.command != jov_server::Command::kOperatorAdd) {
    return jov_server::RunOperatorCommand(*storage, commandLine);
  }
  std::string password;
  if (!ReadPassword("the operator " + commandLine.name, password)) {
    std::fprintf(stderr, "jov-update-server: no password on standard input\n");
    return 1;
  }
  return jov_server::AddOperator(*storage, commandLine, password);
}

int PrintDevices(const jov_server::CommandLine& commandLine) {
  std::unique_ptr<jov_server::Storage> storage = OpenDatabase(commandLine);
  if (!storage) return 1;
  const std::optional<std::vector<jov_server::DeviceRecord>> devices = storage->Devices();
  // No value means the read failed; an empty list is a valid answer and is still printed, with
  // exit status 0.
  if (!devices) {
    std::fprintf(stderr, "jov-update-server: cannot read the devices: %s\n", storage->LastError().c_str());
    return 1;
  }
  const std::string text = commandLine.json ? jov_server::FleetJson(*devices) : jov_server::FleetTable(*devices);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // The flush pushes out what is still buffered, so that a write error at this point, such as a
  // full disk, becomes exit status 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int Serve(const jov_server::CommandLine& commandLine) {
  // SIGINT and SIGTERM are taken by one thread that stops the server; every
  // other thread inherits the blocked mask. A peer that goes away must not
  // end the process.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // This has to come before the server is built and before any thread starts: a thread created
  // earlier would keep the signals unblocked, and a SIGTERM delivered to it would end the process
  // at once instead of stopping the server.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // With SIGPIPE ignored, writing to a closed connection fails with EPIPE in the thread that
  // wrote.
  signal(SIGPIPE, SIG_IGN);

  // Every connection is a descriptor: allow as many as the system lets us.
  rlimit files{};
  // A process may raise its soft limit up to the hard one without privileges, for example from
  // 1024 to 4096. If that fails, the server goes on with the limit it had.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  jov_server::UpdateServer server(commandLine.settings);
  std::string error;
  if (!server.Start(error)) {
    std::fprintf(stderr, "jov-update-server: %s\n", error.c_str());
    return 1;
  }
  // Started only after Start succeeded. A stop signal that arrives earlier is not lost: being
  // blocked, it stays pending until sigwait takes it.
  std::thread([&server, stopSignals] {
    int received = 0;
    sigwait(&stopSignals, &received);
    server.Stop();
  }).detach();

  // The one line scripts wait for.
  std::printf("%d\n", server.Port());
  // Into a pipe stdout is buffered in full, so without this flush a waiting script would not see
  // the port while Run is serving.
  std::fflush(stdout);
  if (!server.Run()) {
    std::fprintf(stderr, "jov-update-server: serving stopped on an error\n");
    return 1;
  }
  std::fprintf(stderr, "jov-update-server: stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  jov_server::CommandLine commandLine;
  std::string error;
  // A command line that cannot be parsed exits with 2, which scripts can tell from the 1 returned
  // by the failed commands above.
  if (!jov_server::ParseCommandLine(args, commandLine, error)) {
    std::fprintf(stderr, "jov-update-server: %s (see: jov-update-server help)\n", error.c_str());
    return 2;
  }
  switch (commandLine.command) {
    case jov_server::Command::kHelp:
      std::fputs(jov_server::UsageText().c_str(), stdout);
      return 0;
    case jov_server::Command::kAddAccount:
      return AddAccount(commandLine);
    case jov_server::Command::kImportAccounts:
      return ImportAccounts(commandLine);
    case jov_server::Command::kSetAdminPassword:
      return SetAdminPassword(commandLine);
    case jov_server::Command::kDevices:
      return PrintDevices(commandLine);
    case jov_server::Command::kServe:
      return Serve(commandLine);
    case jov_server::Command::kSecretsInit:
    case jov_server::Command::kSecretsRotate:
      return jov_server::RunSecretsCommand(commandLine);
    case jov_server::Command::kCheckStore:
      return jov_server::RunCheckStore(commandLine);
    case jov_server::Command::kRetentionShow:
    case jov_server::Command::kRetentionSet:
    case jov_server::Command::kRetentionRun:
      return jov_server::RunRetentionCommand(commandLine);
    case jov_server::Command::kAuditVerify:
      // With archives named, the check is handed over without opening the database here; otherwise
      // the command goes the usual way through OperatorCommand.
      if (!commandLine.auditArchives.empty()) return jov_server::VerifyAuditArchives(commandLine);
      return OperatorCommand(commandLine);
    case jov_server::Command::kOperatorAdd:
    case jov_server::Command::kOperatorRemove:
    case jov_server::Command::kOperatorList:
    case jov_server::Command::kAuditHead:
    case jov_server::Command::kAuditList:
    case jov_server::Command::kAuditExport:
    case jov_server::Command::kTokenCreate:
    case jov_server::Command::kTokenRevoke:
    case jov_server::Command::kTokenList:
      return OperatorCommand(commandLine);
    // Whatever has no case above is run as a release command. A new Command value of another kind
    // needs its own case, and because of this default the compiler's usual switch warning will not
    // point out that it is missing.
    default:
      return jov_server::RunReleaseCommand(commandLine);
  }
  return 2;
}
