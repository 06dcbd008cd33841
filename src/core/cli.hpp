#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/command_line_flag.hpp"

namespace telquist::core {

// Where the command line writes. Standard() writes to standard output and standard error.
struct CliStreams {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;

  static CliStreams Standard();
};

// Looks an environment variable up: none when it is not set, a text (maybe empty) when it is.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup ProcessEnvironment();

// The flags and positional arguments of one command line.
class ParsedCommandLine {
 public:
  // The flag named `name` (or with `name` as an alias): its value on the command line, else its
  // default after the environment was read. Empty or false for a name no flag has.
  std::string Text(std::string_view name) const;
  bool Bool(std::string_view name) const;
  // Whether the flag was given on the command line.
  bool IsSet(std::string_view name) const;
  // The arguments after the flags.
  const std::vector<std::string>& Args() const noexcept { return args_; }

 private:
  friend class CommandLineParser;

  struct Entry {
    CommandLineFlag flag;
    std::string text;
    bool boolean = false;
    bool set = false;
  };
  const Entry* find(std::string_view name) const;
  Entry* find(std::string_view name);

  std::vector<Entry> entries_;
  std::vector<std::string> args_;
};

// A step of the application; an error ends the process with its status, its text (when not
// empty) and a line end written on the error stream.
using CliStep = std::function<std::optional<ExitStatusError>(const ParsedCommandLine&)>;

// Makes the help text from the application's name and the help lines of its visible flags; the
// result goes through the column aligner.
using HelpTemplate =
    std::function<std::string(std::string_view name, const std::vector<std::string>& flagLines)>;

struct CliApp {
  std::string name;
  std::string version;
  std::vector<CommandLineFlag> flags;
  CliStep before;             // runs after the help and version flags are answered
  CliStep action;             // runs unless the help command does
  HelpTemplate helpTemplate;  // default: the parser's own
  std::function<void(const ParsedCommandLine&)> versionPrinter;  // default: version and line end
};

// Runs `app` on `args` (args[0], the program's path, is skipped) and returns the exit status:
//  - the environment sets the flags' defaults; a boolean variable that is no boolean fails
//    with status 1;
//  - flags take one or two dashes, values after "=" or as the next argument (booleans: only
//    after "=", bare meaning true); the flags end at the first other argument or after "--";
//  - a usage error writes "Incorrect Usage. <error>" and the help on the error stream,
//    status 1;
//  - help, then version, are answered before anything runs;
//  - then `before`, then the help command (first argument "help" or "h") or `action`.
int RunCommandLine(const CliApp& app, const std::vector<std::string>& args,
                   const CliStreams& streams, const EnvLookup& env);

// The help line of one flag, before alignment: "--name PLACEHOLDER, -n PLACEHOLDER\tusage
// (default: ...) [$ENV]".
std::string FlagHelpLine(const CommandLineFlag& flag);

// Pads the text before each tab, over a block of consecutive lines that have a cell in that
// column, to the widest such text plus two spaces.
std::string AlignColumns(std::string_view text);

}  // namespace telquist::core
