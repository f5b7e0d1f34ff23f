// The command line every program of the suite answers the same way, the agents, the frame, the
// updater and the tools alike: --help (or -h) anywhere on it prints the usage on standard output and
// the program ends with status 0, whatever else the line holds; a wrong argument prints it on standard
// error and the program ends with status 2 (qmsg and qmreg keep the status 1 their exit codes give
// bad arguments).
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

namespace qm::win {

inline constexpr int kBadArguments = 2;

// True for an argument that asks for the usage.
inline bool IsHelpArgument(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// True when any argument after the program's name asks for the usage.
inline bool HelpAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (IsHelpArgument(argv[i])) return true;
  return false;
}

// The usage as asked for: on standard output; returns the exit status 0.
inline int PrintHelp(const char* usage) {
  std::fputs(usage, stdout);
  return 0;
}

// The usage after a wrong argument: on standard error; returns the exit status.
inline int UsageError(const char* usage, int status = kBadArguments) {
  std::fputs(usage, stderr);
  return status;
}

// For a program that takes no arguments: nothing when it has none (it starts), else the status it
// ends with at once, having printed its usage (asked for, or after a wrong argument).
inline std::optional<int> AnswerNoArguments(int argc, char** argv, const char* usage) {
  if (argc <= 1) return std::nullopt;
  return HelpAsked(argc, argv) ? PrintHelp(usage) : UsageError(usage);
}

}  // namespace qm::win
