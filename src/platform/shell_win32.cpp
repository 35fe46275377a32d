#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include "platform/shell.h"
#include "seams/seams.h"
#include "platform/win32_text.h"

namespace platform {

namespace {

// ShellExecute reports success as a value above 32.
bool Started(HINSTANCE result) { return reinterpret_cast<INT_PTR>(result) > 32; }

// One argument as the C runtime of the started program splits it again:
// quoted when it holds a space, a tab or a quote, with backslashes before
// a quote doubled.
std::string QuotedArgument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

}  // namespace

bool OpenDocument(std::u16string_view path) {
  if (seams::DocumentTakenByTest(path)) return true;
  const std::wstring file = WideOf(path);
  return Started(ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
}

bool StartProgram(const std::string& path, const std::vector<std::string>& arguments) {
  // A bare name means the file in the current directory, never one found
  // on the search path.
  const std::string program = path.find_first_of("\\/:") == std::string::npos ? ".\\" + path : path;
  std::string parameters;
  for (const std::string& argument : arguments) {
    if (!parameters.empty()) parameters.push_back(' ');
    parameters += QuotedArgument(argument);
  }
  return Started(ShellExecuteA(nullptr, "open", program.c_str(), parameters.empty() ? nullptr : parameters.c_str(),
                               nullptr, SW_SHOWNORMAL));
}

}  // namespace platform
