/*
 * Runs a small application with three flags through RunCommandLine and compares what it wrote, the
 * status it gave and which of its steps ran. Harness builds the application, its streams and its
 * environment lookup for a run; the callbacks note what they see in an Outcome, which the tests
 * then check. The environment is a map in the harness, so the variables of the process running the
 * tests play no part. The last two tests bypass the harness and call the help formatting functions
 * directly.
 */
#include "core/cli.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace telquist::core {
namespace {

// Leaves kind as CommandLineFlag sets it, unlike BoolFlag. A word in back quotes within usage
// names the value in the help: `DIRECTORY` for config-dir shows as "--config-dir DIRECTORY".
CommandLineFlag TextFlag(std::string name, std::string usage, std::string textDefault,
                         std::vector<std::string> env = {}) {
  CommandLineFlag flag;
  flag.name = std::move(name);
  flag.usage = std::move(usage);
  flag.textDefault = std::move(textDefault);
  flag.envVars = std::move(env);
  return flag;
}

// Leaves boolDefault untouched, which the expected help shows as "(default: false)"; a test that
// needs the other default sets the field afterwards.
CommandLineFlag BoolFlag(std::string name, std::string usage, std::vector<std::string> env = {}) {
  CommandLineFlag flag;
  flag.kind = CommandLineFlag::Kind::kBool;
  flag.name = std::move(name);
  flag.usage = std::move(usage);
  flag.envVars = std::move(env);
  return flag;
}

// One run of a small application: what it wrote, what it saw, what ran.
struct Outcome {
  // The tests expect 0, 1, 3 and 4, so a status left unset cannot pass for a result.
  int status = -1;
  std::string out;
  std::string err;
  // Check this before trusting the flag values below. The before callback fills them in, so they
  // keep their initial values when a run ends earlier.
  bool beforeRan = false;
  bool actionRan = false;
  std::string configDir;
  std::string logFormat;
  bool debug = false;
  // Positional arguments, without the program name and the flags that were read.
  std::vector<std::string> args;
};

// Calling it is const and starts from a new CliApp and Outcome, so one harness can serve many
// runs. State carried from one run to the next is limited to the three fields, which a test
// changes between calls.
struct Harness {
  std::map<std::string, std::string> env;
  // Left empty, the run goes on to the action; with a value, the run is expected to end with that
  // error's status and text.
  std::optional<ExitStatusError> beforeError;
  std::optional<ExitStatusError> actionError;

  // Takes args by value because the program name is inserted in front. The callbacks hold
  // references to the local run, which is sound as they are called while RunCommandLine is still
  // on the stack.
  Outcome operator()(std::vector<std::string> args) const {
    Outcome run;
    CliApp app;
    app.name = "app";
    app.version = "v9";
    // The names must match those that the before callback asks for, and their order is the order
    // of the lines in kHelp.
    app.flags = {
        TextFlag("config-dir", "set path to configuration `DIRECTORY`", "", {"APP_CONFIG_DIR"}),
        TextFlag("log-format", "set log `FORMAT`", "console", {"APP_LOG_FORMAT"}),
        BoolFlag("debug", "enable debug mode", {"APP_DEBUG"}),
    };
    // Adds just a heading and the line ends. The padding between the columns in kHelp is therefore
    // already in the lines handed to this callback.
    app.helpTemplate = [](std::string_view name, const std::vector<std::string>& lines) {
      std::string out = "HELP " + std::string(name) + "\n";
      for (const auto& line : lines)
        out += line + "\n";
      return out;
    };
    // Flag values are recorded here rather than in the action, so they are known even in runs
    // where the action is skipped.
    app.before = [&](const ParsedCommandLine& cli) {
      run.beforeRan = true;
      run.configDir = cli.Text("config-dir");
      run.logFormat = cli.Text("log-format");
      run.debug = cli.Bool("debug");
      run.args = cli.Args();
      return beforeError;
    };
    app.action = [&](const ParsedCommandLine&) {
      run.actionRan = true;
      return actionError;
    };
    // The program's path comes first, as in argv. The expected help says "app", not this path.
    args.insert(args.begin(), "/usr/bin/app");
    // Both sinks append, so a message written in several pieces is still compared as a whole.
    const CliStreams streams{[&](std::string_view text) { run.out += text; },
                             [&](std::string_view text) { run.err += text; }};
    // Keeps an unset variable (nullopt) apart from one set to an empty string.
    // EnvironmentSetsTheDefaults depends on the difference: an empty APP_LOG_FORMAT replaces
    // "console", an unset one does not.
    const EnvLookup lookup = [this](const std::string& name) -> std::optional<std::string> {
      const auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    run.status = RunCommandLine(app, args, streams, lookup);
    return run;
  }
};

// The second column starts after the longest left part plus two spaces: "--config-dir DIRECTORY"
// has 22 characters, so the text starts at offset 24. The empty default of config-dir is not
// shown, while a boolean default is shown even when false.
const std::string kHelp =
    "HELP app\n"
    "--config-dir DIRECTORY  set path to configuration DIRECTORY [$APP_CONFIG_DIR]\n"
    "--log-format FORMAT     set log FORMAT (default: \"console\") [$APP_LOG_FORMAT]\n"
    "--debug                 enable debug mode (default: false) [$APP_DEBUG]\n"
    "--help, -h              show help (default: false)\n"
    "--version, -v           print the version (default: false)\n";

TEST(CommandLine, FlagsAndTheirValues) {
  struct Case {
    std::vector<std::string> args;
    std::string configDir;
    std::string logFormat;
    bool debug;
    std::vector<std::string> positional;
  };
  // A text flag takes the next word whatever it looks like, so "--log-format --debug" sets the
  // format to "--debug". A boolean flag takes a value after "=" alone, so "--debug false" means
  // true with "false" left as an argument. The value starts after the first "=", and a repeated
  // flag keeps its last value. Flag reading stops at the first positional word, at "-" (kept) or
  // at "--" (dropped).
  const Case cases[] = {
      {{}, "", "console", false, {}},
      {{"--config-dir", "/x"}, "/x", "console", false, {}},
      {{"-config-dir", "/x"}, "/x", "console", false, {}},
      {{"--config-dir=/x=y"}, "/x=y", "console", false, {}},
      {{"-config-dir="}, "", "console", false, {}},
      {{"--log-format", "--debug"}, "", "--debug", false, {}},
      {{"--config-dir", "a", "--config-dir", "b"}, "b", "console", false, {}},
      {{"--debug"}, "", "console", true, {}},
      {{"-debug=T"}, "", "console", true, {}},
      {{"--debug=1", "--debug=False"}, "", "console", false, {}},
      {{"--debug", "false"}, "", "console", true, {"false"}},
      {{"run", "--debug"}, "", "console", false, {"run", "--debug"}},
      {{"--", "--debug"}, "", "console", false, {"--debug"}},
      {{"-", "--debug"}, "", "console", false, {"-", "--debug"}},
      {{"--log-format=json", "x", "y"}, "", "json", false, {"x", "y"}},
  };
  const Harness harness;
  for (const auto& c : cases) {
    const Outcome run = harness(c.args);
    // Printed with a failure, since the line number alone would not tell which case of the loop
    // failed.
    const std::string context = ::testing::PrintToString(c.args);
    EXPECT_EQ(run.status, 0) << context;
    EXPECT_EQ(run.out, "") << context;
    EXPECT_EQ(run.err, "") << context;
    EXPECT_TRUE(run.beforeRan && run.actionRan) << context;
    EXPECT_EQ(run.configDir, c.configDir) << context;
    EXPECT_EQ(run.logFormat, c.logFormat) << context;
    EXPECT_EQ(run.debug, c.debug) << context;
    EXPECT_EQ(run.args, c.positional) << context;
  }
}

TEST(CommandLine, UsageErrorsShowTheHelpAndEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Messages name a flag with one dash however it was typed, and without its "=value" part. Three
  // dashes, or nothing between the dash and "=", count as bad syntax rather than as an unknown
  // flag.
  const Case cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1", "--debug"}, "flag provided but not defined: -nope"},
      {{"--debug", "--config-dir"}, "flag needs an argument: -config-dir"},
      {{"--debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  const Harness harness;
  for (const auto& c : cases) {
    const Outcome run = harness(c.args);
    // Message and help go to the error stream together, separated by a blank line, and the normal
    // output stays empty.
    EXPECT_EQ(run.err, "Incorrect Usage. " + c.error + "\n\n" + kHelp);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 1);
    // Holds even where a valid --debug precedes the mistake: the whole line is parsed before a
    // callback runs.
    EXPECT_FALSE(run.beforeRan || run.actionRan);
  }
}

TEST(CommandLine, HelpAndVersionAnswerBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Help wins over version in either order. The flag's value counts, not its presence, so
  // "--help=false --version" prints the version. In the last case the -v flag answers before the
  // word "help" is looked at as a command.
  const Case cases[] = {
      {{"--help"}, kHelp},
      {{"-help"}, kHelp},
      {{"-h"}, kHelp},
      {{"--h"}, kHelp},
      {{"--version"}, "v9\n"},
      {{"-v"}, "v9\n"},
      {{"--help", "--version"}, kHelp},
      {{"--version", "-h"}, kHelp},
      {{"--help=false", "--version"}, "v9\n"},
      {{"--debug", "-v", "help"}, "v9\n"},
  };
  const Harness harness;
  for (const auto& c : cases) {
    const Outcome run = harness(c.args);
    EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(run.beforeRan || run.actionRan);
  }
}

TEST(CommandLine, HelpCommandRunsAfterTheBeforeStepInPlaceOfTheAction) {
  const Harness harness;
  // The first item spells out its type so that the braced list can be deduced; the bare braces
  // after it then convert to the same type.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help"}, {"h"}, {"--debug", "help"}}) {
    const Outcome run = harness(args);
    EXPECT_EQ(run.out, kHelp);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.beforeRan);
    EXPECT_FALSE(run.actionRan);
  }

  // An unknown topic has its own status, 3, which sets it apart from the 1 of a usage error, and
  // no help text follows the message.
  const Outcome unknown = harness({"help", "x"});
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "No help topic for 'x'\n");
  EXPECT_EQ(unknown.status, 3);
  EXPECT_FALSE(unknown.actionRan);

  // The help command is itself a topic. Its text lacks the "HELP app" heading, so it does not come
  // from helpTemplate.
  const Outcome itself = harness({"h", "help"});
  EXPECT_EQ(itself.out,
            "USAGE:\n   app help [command]\n\nshows the help, or the help of one command\n");
  EXPECT_EQ(itself.status, 0);

  // "help" is a command just as the first positional word; after "serve" it is an ordinary
  // argument and the action runs.
  const Outcome other = harness({"serve", "help"});
  EXPECT_TRUE(other.actionRan);
  EXPECT_EQ(other.out, "");

  // A refused configuration ends the run before the help command.
  Harness refusing;
  refusing.beforeError = ExitStatusError(1, Error("bad config"));
  const Outcome refused = refusing({"help"});
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "bad config\n");
  EXPECT_EQ(refused.status, 1);
}

TEST(CommandLine, StepErrorsEndTheRunWithTheirStatus) {
  Harness harness;
  harness.beforeError = ExitStatusError(1, Error("refused"));
  Outcome run = harness({});
  EXPECT_EQ(run.err, "refused\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(run.actionRan);

  harness.beforeError = ExitStatusError(4, Error(""));
  run = harness({});
  EXPECT_EQ(run.err, "");  // an empty text writes nothing, not even the line end
  EXPECT_EQ(run.status, 4);

  // Without this reset the before step would still end the run, and actionError would not be
  // reached.
  harness.beforeError.reset();
  ErrorList list;
  list.Append(Error("a"));
  list.Append(Error("b"));
  harness.actionError = ExitStatusError(1, list);
  run = harness({});
  // Of the three line ends after "b", one is the line end that also closes "refused" above; the
  // other two come with the text of the list.
  EXPECT_EQ(run.err, "2 errors occurred:\n\t* a\n\t* b\n\n\n");
  EXPECT_EQ(run.status, 1);
}

TEST(CommandLine, EnvironmentSetsTheDefaults) {
  Harness harness;
  harness.env = {{"APP_CONFIG_DIR", "/etc/x"}, {"APP_LOG_FORMAT", "json"}, {"APP_DEBUG", "true"}};
  // With no arguments, the values can come from the environment alone.
  Outcome run = harness({});
  EXPECT_EQ(run.configDir, "/etc/x");
  EXPECT_EQ(run.logFormat, "json");
  EXPECT_TRUE(run.debug);

  // The command line wins over the environment.
  run = harness({"--log-format=console", "--debug=false"});
  EXPECT_EQ(run.logFormat, "console");
  EXPECT_FALSE(run.debug);

  // The help shows the defaults in force.
  run = harness({"-h"});
  // config-dir gains a "(default: ...)" part that kHelp lacks, because the variable makes its
  // default non-empty.
  EXPECT_EQ(run.out,
            "HELP app\n"
            "--config-dir DIRECTORY  set path to configuration DIRECTORY (default: \"/etc/x\") "
            "[$APP_CONFIG_DIR]\n"
            "--log-format FORMAT     set log FORMAT (default: \"json\") [$APP_LOG_FORMAT]\n"
            "--debug                 enable debug mode (default: true) [$APP_DEBUG]\n"
            "--help, -h              show help (default: false)\n"
            "--version, -v           print the version (default: false)\n");

  // Set but empty: a text flag takes it, a boolean one ignores it.
  harness.env = {{"APP_LOG_FORMAT", ""}, {"APP_DEBUG", ""}};
  run = harness({});
  EXPECT_EQ(run.logFormat, "");
  EXPECT_FALSE(run.debug);
  run = harness({"-h"});
  // The "(default: ...)" part is gone altogether: the empty variable replaced "console", and an
  // empty text default is not shown.
  EXPECT_NE(run.out.find("set log FORMAT [$APP_LOG_FORMAT]\n"), std::string::npos) << run.out;
}

TEST(CommandLine, EnvironmentBooleanThatIsNoBooleanIsAnError) {
  // " true" fails because of its leading space, and "yes" and "on" fail although configuration
  // files accept them as booleans.
  for (const std::string value : {"yes", "2", " true", "on"}) {
    Harness harness;
    harness.env = {{"APP_DEBUG", value}};
    // Asking for help shows that the variables are checked first, as even --help gets no answer
    // here.
    const Outcome run = harness({"--help"});
    // Unlike a usage error, this one has no "Incorrect Usage." prefix and no help after it.
    EXPECT_EQ(run.err,
              "could not parse \"" + value + "\" as bool value for flag debug: invalid syntax\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(run.beforeRan || run.actionRan);
  }
}

TEST(CommandLineHelp, FlagHelpLines) {
  CommandLineFlag aliased = TextFlag("name", "the `NAME` to use", "", {"A", "B"});
  aliased.aliases = {"n", "nm"};
  CommandLineFlag on = BoolFlag("on", "switch");
  on.boolDefault = true;
  CommandLineFlag unclosed = TextFlag("odd", "a `b", "");
  struct Case {
    CommandLineFlag flag;
    std::string line;
  };
  // One-letter names get one dash, longer ones two. A closed pair of back quotes names the value;
  // otherwise it is called "value" and a lone back quote stays in the text. In the last case the
  // quoted default keeps µ, which is valid UTF-8, but escapes the byte 0xff, which is not. The tab
  // before the usage is the cell separator that AlignColumns takes.
  const Case cases[] = {
      {TextFlag("plain", "plain text", ""), "--plain value\tplain text"},
      {TextFlag("p", "short", "x"), "-p value\tshort (default: \"x\")"},
      {aliased, "--name NAME, -n NAME, --nm NAME\tthe NAME to use [$A, $B]"},
      {on, "--on\tswitch (default: true)"},
      {unclosed, "--odd value\ta `b"},
      {TextFlag("q", "quoted", "say \"hi\"\n\tµ\x01\xff"),
       "-q value\tquoted (default: \"say \\\"hi\\\"\\n\\tµ\\x01\\xff\")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FlagHelpLine(c.flag), c.line);
}

TEST(CommandLineHelp, ColumnsAlignPerBlockOfTabbedLines) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A cell is padded to the widest one of its column plus two spaces: beside "long", "a" is filled
  // up to 6 characters. A line without a tab ends the block, so "a" before "break" is not widened
  // by "longer" after it. Width counts characters, not bytes, as "µµ" shows with its four bytes.
  // The last cell of a line gets no padding.
  const Case cases[] = {
      {"no tabs\nat all\n", "no tabs\nat all\n"},
      {"a\tx\nlong\ty\n", "a     x\nlong  y\n"},
      {"a\tx\nbreak\nlonger\ty\n", "a  x\nbreak\nlonger  y\n"},
      {"a\tb\tc\nxx\tyyy\tz\nq\tr\n", "a   b    c\nxx  yyy  z\nq   r\n"},
      {"µµ\tx\nab\ty\n", "µµ  x\nab  y\n"},
      {"\tx\n", "  x\n"},
      {"a\tno line end", "a  no line end"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AlignColumns(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace telquist::core
