/*
 * Turns an argument list into an exit status by way of a CliApp's steps. The parser copies the
 * app's flags and its own help and version flags into a ParsedCommandLine, lays the environment
 * and then the arguments over their defaults, and hands the result to the steps. That order lets
 * the command line win over the environment. Help is built from the same entries once the
 * environment is read, so it shows the defaults in force; FlagHelpLine parts names from usage with
 * a tab, and AlignColumns turns the tabs into padding.
 */
#include "core/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/config/tree.hpp"
#include "text/quote.hpp"

namespace telquist::core {
namespace {

constexpr std::string_view kHelpCommand = "help";
constexpr std::string_view kHelpCommandAlias = "h";

CommandLineFlag helpFlag() {
  CommandLineFlag flag;
  flag.kind = CommandLineFlag::Kind::kBool;
  flag.name = "help";
  flag.aliases = {"h"};
  flag.usage = "show help";
  return flag;
}

CommandLineFlag versionFlag() {
  CommandLineFlag flag;
  flag.kind = CommandLineFlag::Kind::kBool;
  flag.name = "version";
  flag.aliases = {"v"};
  flag.usage = "print the version";
  return flag;
}

bool hasName(const CommandLineFlag& flag, std::string_view name) {
  return flag.name == name ||
         std::find(flag.aliases.begin(), flag.aliases.end(), name) != flag.aliases.end();
}

// The placeholder marked in backquotes and the usage text without them: "set log `FORMAT`"
// gives FORMAT and "set log FORMAT". Only the first pair counts.
std::pair<std::string, std::string> splitUsage(const std::string& usage) {
  const auto open = usage.find('`');
  if (open == std::string::npos) return {{}, usage};
  const auto close = usage.find('`', open + 1);
  // A lone backquote marks nothing and stays in the text.
  if (close == std::string::npos) return {{}, usage};
  std::string placeholder = usage.substr(open + 1, close - open - 1);
  std::string plain = usage.substr(0, open) + placeholder + usage.substr(close + 1);
  return {std::move(placeholder), std::move(plain)};
}

// Counts the bytes that do not continue a UTF-8 sequence (10xxxxxx), so "é", the bytes C3 A9,
// counts as 1. A character that a terminal draws two columns wide still counts as 1.
std::size_t runeCount(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string defaultHelpTemplate(std::string_view name, const std::vector<std::string>& lines) {
  std::string out = fmt::format("Usage: {} [options] [arguments]\n\nOptions:\n", name);
  for (const auto& line : lines)
    out += fmt::format("  {}\n", line);
  return out;
}

}  // namespace

CliStreams CliStreams::Standard() {
  const auto writer = [](std::FILE* file) {
    return [file](std::string_view text) {
      // Writes by length because a string_view need not end in a null byte. The flush after each
      // text makes it visible at once, even when the stream is buffered.
      std::fwrite(text.data(), 1, text.size(), file);
      std::fflush(file);
    };
  };
  return CliStreams{writer(stdout), writer(stderr)};
}

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    // Copied into a string because the buffer getenv returns may change when the environment does.
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
  };
}

// The first match wins. The app's flags are entered before the built-in ones, so an app flag named
// "v" takes "-v" from the version flag, which still answers to "--version". The pointer leads into
// entries_ and holds only until that vector grows.
const ParsedCommandLine::Entry* ParsedCommandLine::find(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (hasName(entry.flag, name)) return &entry;
  }
  return nullptr;
}

ParsedCommandLine::Entry* ParsedCommandLine::find(std::string_view name) {
  // as_const selects the const overload; without it this would call itself forever. Casting the
  // const away is allowed because the object is not const here.
  return const_cast<Entry*>(std::as_const(*this).find(name));
}

std::string ParsedCommandLine::Text(std::string_view name) const {
  const Entry* entry = find(name);
  return entry ? entry->text : std::string();
}

bool ParsedCommandLine::Bool(std::string_view name) const {
  const Entry* entry = find(name);
  return entry && entry->boolean;
}

// Only parseArguments marks an entry as set, so a value from the environment does not count, while
// "--name=false" does.
bool ParsedCommandLine::IsSet(std::string_view name) const {
  const Entry* entry = find(name);
  return entry && entry->set;
}

// Runs one command line; a class so that ParsedCommandLine can open itself to it alone.
class CommandLineParser {
 public:
  // Keeps references only, so the app and the streams must outlive the parser. No entry is added
  // after construction, which keeps pointers from find() valid during a run.
  CommandLineParser(const CliApp& app, const CliStreams& streams) : app_(app), streams_(streams) {
    for (const auto& flag : app.flags)
      add(flag);
    add(helpFlag());
    add(versionFlag());
  }

  int Run(const std::vector<std::string>& args, const EnvLookup& env) {
    // Comes before the arguments so that they overwrite it. A variable that fails to parse
    // therefore ends the run even when the arguments ask for help.
    if (auto error = readEnvironment(env)) {
      streams_.err(*error + "\n");
      return 1;
    }
    if (auto error = parseArguments(args)) {
      // On the error stream, help included: a script that reads the output must not take them
      // for its result.
      streams_.err(fmt::format("Incorrect Usage. {}\n\n{}", *error, helpText()));
      return 1;
    }
    // Looked at only after all flags have parsed: "--help --nosuch" is a usage error, not a
    // request for help. "--help=false" shows nothing.
    if (parsed_.Bool("help")) {
      showHelp();
      return 0;
    }
    if (parsed_.Bool("version")) {
      if (app_.versionPrinter) {
        app_.versionPrinter(parsed_);
      } else {
        streams_.out(app_.version + "\n");
      }
      return 0;
    }
    if (app_.before) {
      if (auto error = app_.before(parsed_)) return fail(*error);
    }
    const auto& positional = parsed_.Args();
    // Unlike the help flag, the help command comes after `before` and is not reached when that
    // step fails. "-- help" counts as the command too, since only the positional arguments are
    // looked at.
    if (!positional.empty() &&
        (positional[0] == kHelpCommand || positional[0] == kHelpCommandAlias)) {
      return helpCommand();
    }
    if (app_.action) {
      if (auto error = app_.action(parsed_)) return fail(*error);
    }
    return 0;
  }

 private:
  // Flags as in "-name", "--name", "-name=value", "--name value"; booleans take no next
  // argument. The flags end at the first other argument or after "--".
  std::optional<std::string> parseArguments(const std::vector<std::string>& input) {
    std::size_t i = 1;
    for (; i < input.size(); ++i) {
      const std::string& arg = input[i];
      // An empty argument or a lone "-" is positional, so it ends the flags and is kept in args_.
      if (arg.size() < 2 || arg[0] != '-') break;
      if (arg == "--") {
        ++i;
        break;
      }
      std::string_view name = arg;
      name.remove_prefix(arg[1] == '-' ? 2 : 1);
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        return fmt::format("bad flag syntax: {}", arg);
      }
      // Optional, to tell "--name=" (an empty value) from "--name" (no value yet).
      std::optional<std::string_view> value;
      // Splits at the first "=" only: "--set=a=b" gives the name "set" and the value "a=b". The
      // value must be cut out before the name is shortened.
      if (const auto equals = name.find('='); equals != std::string_view::npos) {
        value = name.substr(equals + 1);
        name = name.substr(0, equals);
      }
      ParsedCommandLine::Entry* entry = parsed_.find(name);
      if (entry == nullptr) return fmt::format("flag provided but not defined: -{}", name);
      if (entry->flag.kind == CommandLineFlag::Kind::kBool) {
        if (!value) {
          // A bare boolean leaves the next argument alone: in "--flag false" the flag becomes
          // true, and "false" is the first positional argument.
          entry->boolean = true;
        } else if (const auto parsed = config::ParseBool(*value)) {
          entry->boolean = *parsed;
        } else {
          return fmt::format("invalid boolean value {} for -{}: parse error", text::Quote(*value),
                             name);
        }
      } else if (value) {
        entry->text = *value;
      } else if (i + 1 < input.size()) {
        // Takes the next argument as it stands, even one that starts with a dash: "--name --help"
        // stores "--help" as the text. A repeated flag overwrites its earlier value.
        entry->text = input[++i];
      } else {
        return fmt::format("flag needs an argument: -{}", name);
      }
      entry->set = true;
    }
    // The index exceeds the size only for an empty input, where it starts at 1; the min then keeps
    // the iterator from passing the end.
    parsed_.args_.assign(input.begin() + static_cast<std::ptrdiff_t>(std::min(i, input.size())),
                         input.end());
    return std::nullopt;
  }

  void add(const CommandLineFlag& flag) {
    // The entry owns a copy of the flag, so readEnvironment can change its defaults without
    // touching the app's.
    ParsedCommandLine::Entry entry{flag, flag.textDefault, flag.boolDefault, false};
    parsed_.entries_.push_back(std::move(entry));
  }

  // A variable that is set (even to an empty text) becomes the flag's default.
  std::optional<std::string> readEnvironment(const EnvLookup& env) {
    if (!env) return std::nullopt;
    for (auto& entry : parsed_.entries_) {
      for (const auto& variable : entry.flag.envVars) {
        const auto value = env(variable);
        if (!value) continue;
        if (entry.flag.kind == CommandLineFlag::Kind::kText) {
          // Both are written: the steps read the entry's text, while the help line prints the
          // flag's default.
          entry.text = *value;
          entry.flag.textDefault = *value;
        } else if (!value->empty()) {
          const auto parsed = config::ParseBool(*value);
          if (!parsed) {
            return fmt::format("could not parse {} as bool value for flag {}: invalid syntax",
                               text::Quote(*value), entry.flag.name);
          }
          entry.boolean = *parsed;
          entry.flag.boolDefault = *parsed;
        }
        // The first variable that is set wins, so the order of envVars is their precedence.
        break;
      }
    }
    return std::nullopt;
  }

  std::string helpText() const {
    std::vector<std::string> lines;
    for (const auto& entry : parsed_.entries_) {
      // Hidden flags are left out of the help only; they parse like the others.
      if (!entry.flag.hidden) lines.push_back(FlagHelpLine(entry.flag));
    }
    const std::string raw = app_.helpTemplate ? app_.helpTemplate(app_.name, lines)
                                              : defaultHelpTemplate(app_.name, lines);
    return AlignColumns(raw);
  }

  void showHelp() const { streams_.out(helpText()); }

  // Expects the first positional argument to be the help command, as Run has checked.
  int helpCommand() const {
    const auto& positional = parsed_.Args();
    if (positional.size() < 2) {
      showHelp();
      return 0;
    }
    const std::string& topic = positional[1];
    if (topic == kHelpCommand || topic == kHelpCommandAlias) {
      streams_.out(
          fmt::format("USAGE:\n   {} {} [command]\n\nshows the help, or the help of one "
                      "command\n",
                      app_.name, kHelpCommand));
      return 0;
    }
    return fail(ExitStatusError(3, Error(fmt::format("No help topic for '{}'", topic))));
  }

  int fail(const ExitStatusError& error) const {
    // An empty text writes nothing, not even a line end, so a step can end the run with just a
    // status.
    if (!error.Text().empty()) streams_.err(error.Text() + "\n");
    return error.Status();
  }

  const CliApp& app_;
  const CliStreams& streams_;
  ParsedCommandLine parsed_;
};

int RunCommandLine(const CliApp& app, const std::vector<std::string>& args,
                   const CliStreams& streams, const EnvLookup& env) {
  CommandLineParser parser(app, streams);
  return parser.Run(args, env);
}

// Example: a text flag "log" with alias "l", usage "set log `FORMAT`", no default and the variable
// LOG gives "--log FORMAT, -l FORMAT", a tab, then "set log FORMAT [$LOG]".
std::string FlagHelpLine(const CommandLineFlag& flag) {
  auto [placeholder, usage] = splitUsage(flag.usage);
  const bool takesValue = flag.kind == CommandLineFlag::Kind::kText;
  if (takesValue && placeholder.empty()) placeholder = "value";

  std::string line;
  const auto addName = [&](const std::string& name) {
    if (!line.empty()) line += ", ";
    line += name.size() == 1 ? "-" : "--";
    line += name;
    if (takesValue) line += " " + placeholder;
  };
  addName(flag.name);
  for (const auto& alias : flag.aliases)
    addName(alias);

  line += '\t';
  line += usage;
  if (takesValue) {
    // An empty text default is not shown, whereas a boolean shows its default either way.
    if (!flag.textDefault.empty()) line += " (default: " + text::Quote(flag.textDefault) + ")";
  } else {
    line += flag.boolDefault ? " (default: true)" : " (default: false)";
  }
  if (!flag.envVars.empty()) {
    line += " [";
    for (std::size_t i = 0; i < flag.envVars.size(); ++i) {
      if (i > 0) line += ", ";
      line += "$" + flag.envVars[i];
    }
    line += "]";
  }
  return line;
}

std::string AlignColumns(std::string_view text) {
  // Lines of cells; every cell but a line's last one ended in a tab.
  std::vector<std::vector<std::string_view>> lines;
  for (;;) {
    const auto end = text.find('\n');
    // With no line end left, `end` is npos and substr takes the whole rest. A text that ends in a
    // line end yields one last empty line, which makes the output end the same way.
    std::string_view line = text.substr(0, end);
    auto& cells = lines.emplace_back();
    for (;;) {
      const auto tab = line.find('\t');
      cells.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }

  // One width per padded cell, so each line gets one fewer than it has cells. Layout pushes a
  // column's width before it recurses into the next column, which keeps the index equal to the
  // column.
  std::vector<std::vector<std::size_t>> lineWidths(lines.size());
  // A column block is a run of consecutive lines with a cell in that column; inside it, the
  // next column forms blocks of its own.
  const auto layout = [&](auto& self, std::size_t first, std::size_t last,
                          std::size_t column) -> void {
    std::size_t line = first;
    while (line < last) {
      // A line whose last cell is in this column, or before it, needs no padding here and ends the
      // block, so text without tabs never widens the columns around it.
      if (column + 1 >= lines[line].size()) {
        ++line;
        continue;
      }
      const std::size_t begin = line;
      std::size_t width = 1;
      for (; line < last && column + 1 < lines[line].size(); ++line) {
        // The cells "  --help, -h" (12) and "  --version, -v" (15) give a width of 17, so the
        // first gets 5 spaces and the second 2.
        width = std::max(width, runeCount(lines[line][column]) + 2);
      }
      for (std::size_t l = begin; l < line; ++l)
        lineWidths[l].push_back(width);
      self(self, begin, line, column + 1);
    }
  };
  layout(layout, 0, lines.size(), 0);

  std::string out;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    if (l > 0) out += '\n';
    const auto& cells = lines[l];
    for (std::size_t c = 0; c < cells.size(); ++c) {
      out += cells[c];
      // The last cell has no width and gets no trailing spaces. The subtraction cannot wrap, as a
      // width is at least 2 more than any count in its block.
      if (c < lineWidths[l].size()) out.append(lineWidths[l][c] - runeCount(cells[c]), ' ');
    }
  }
  return out;
}

}  // namespace telquist::core
