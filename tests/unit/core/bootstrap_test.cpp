/*
 * Runs whole bootstraps of a service with two fake components and checks the exit status, the text
 * on standard output and standard error, and how far the run came. A test prepares environment
 * variables, config files or other components, then calls Boot, which builds a new service and
 * runs Bootstrap with both outputs redirected. The components count their calls, which tells a run
 * that ended early from one that configured or started them. Environment, working directory and
 * descriptors belong to the whole process, so these tests cannot run side by side in one process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/component.hpp"
#include "core/config/tree.hpp"
#include "core/service.hpp"
#include "core/service_record.hpp"
#include "support/help_text.hpp"

namespace telquist::core {
namespace {

namespace fs = std::filesystem;

// A component that reads one key of its section and records what the service did with it.
class FakeComponent final : public Component {
 public:
  // A given refusal is returned by each Configure call; without one the component accepts its
  // configuration.
  explicit FakeComponent(std::string id, std::optional<Error> refusal = std::nullopt)
      : id_(std::move(id)), refusal_(std::move(refusal)) {}

  std::optional<Error> Configure(Service& service, const config::ConfigTree& config) override {
    ++configured;
    logger_ = service.Logger().With("component", id_);
    // Looks the key up in lower case while the fixture's file spells it Greeting, so this turns
    // true only if the keys were folded on reading.
    if (const auto section = config.Sub(id_)) greeting = section->ValueAt("greeting") != nullptr;
    return refusal_;
  }
  std::vector<std::string> DependsOn() const override { return {}; }
  std::vector<CommandLineFlag> Flags() const override { return {}; }
  std::string ID() const override { return id_; }
  // Signals ready first, then waits for go if there is one, then for stop, and reports itself done
  // last. An asio awaitable does not run until it is awaited or spawned, so started counts runs
  // that really began.
  asio::awaitable<void> Initialize(std::shared_ptr<RunningComponents> running, SignalPtr ready,
                                   SignalPtr stop, ChannelPtr<Error>) override {
    ++started;
    ready->Close();
    if (go) {
      // Closing the channel is enough to end this wait; no value has to be sent.
      co_await go->Receive();
      onGo();
    }
    co_await stop->Receive();
    running->Done();
  }
  core::Logger Logger() const override { return logger_; }

  // The counters add up over all Boot calls of a test, because the fixture hands the same
  // components to each new service.
  int configured = 0;
  int started = 0;
  bool greeting = false;
  // When set, the run waits for `go` to close after signalling ready, then calls onGo.
  SignalPtr go;
  // Must be set whenever go is: calling an empty std::function throws.
  std::function<void()> onGo;

 private:
  std::string id_;
  std::optional<Error> refusal_;
  core::Logger logger_;
};

// What one Bootstrap wrote on the process's standard output and standard error.
struct Outcome {
  // Stays -1 until the body has returned its own status.
  int status = -1;
  std::string out;
  std::string err;
};

// Reads from the start, since writing left the file position at the end. A file that cannot be
// rewound gives an empty string.
std::string ReadAll(std::FILE* file) {
  std::string text;
  if (std::fseek(file, 0, SEEK_SET) != 0) return text;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    text.append(buffer, got);
  return text;
}

// Runs `body` with file descriptors 1 and 2 pointing at temporary files.
Outcome Captured(const std::function<int()>& body) {
  // Text still buffered from before must reach the real outputs now, or it would land in the
  // temporary files and count as the body's.
  std::fflush(stdout);
  std::fflush(stderr);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // Keeps the real outputs open under other numbers, so that they can be put back after the body.
  const int savedOut = ::dup(STDOUT_FILENO);
  const int savedErr = ::dup(STDERR_FILENO);
  ::dup2(::fileno(out), STDOUT_FILENO);
  ::dup2(::fileno(err), STDERR_FILENO);
  Outcome outcome;
  outcome.status = body();
  // Flushed while the descriptors still point at the files; after the switch back, buffered text
  // would go to the real outputs and be missing from the outcome.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(savedOut, STDOUT_FILENO);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedOut);
  ::close(savedErr);
  outcome.out = ReadAll(out);
  outcome.err = ReadAll(err);
  std::fclose(out);
  std::fclose(err);
  return outcome;
}

// SetUp clears these and TearDown restores them. A test that sets another variable must add it
// here, or the value leaks into later tests.
const char* const kEnvNames[] = {"KELVOR_TELQUIST_CONFIG_DIR", "KELVOR_TELQUIST_LOG_FORMAT",
                                 "KELVOR_TELQUIST_DEBUG"};

// The help as printed with none of the variables set; tests that set one derive their expected
// text from it.
const std::string& kHelp = telquist::testing::kHelpText;

// Each test gets a clean environment for the service's variables, a temporary working
// directory holding config/config.yml, and a service with a handler and one more component.
class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kEnvNames) {
      // Copied into a string before the variable is removed, as the pointer from getenv may not
      // outlive that.
      if (const char* value = std::getenv(name)) savedEnv_[name] = value;
      ::unsetenv(name);
    }
    previous_ = fs::current_path();
    // mkdtemp writes the final name over the X's in place, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "telquist-boot-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Makes the relative path ./config/config.yml lead to this test's own file.
    fs::current_path(dir_);
    WriteConfig("config/config.yml", "handler:\n  Greeting: hello\n");
  }

  void TearDown() override {
    // Leaves the directory before it is removed, so the process is not left with a working
    // directory that no longer exists.
    fs::current_path(previous_);
    fs::remove_all(dir_);
    for (const char* name : kEnvNames) {
      const auto saved = savedEnv_.find(name);
      // A variable that was not set before the test is removed again, even if the test has set it.
      if (saved == savedEnv_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, saved->second.c_str(), 1);
      }
    }
  }

  // The stream is a temporary, closed at the end of its statement, so the text is on disk before a
  // Boot reads it. An existing file is replaced.
  static void WriteConfig(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // Puts the program's name in front of the arguments and builds a new service from the current
  // handler and other, so a test that wants different components must replace them before the
  // call. Only Bootstrap itself runs with its output captured.
  Outcome Boot(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/telquist");
    auto created = Create("telquist", "v1.0.0-rc.12", handler, io);
    EXPECT_TRUE(created.has_value());
    service = *created;
    // The sink has to be in place before Bootstrap runs, and loggerOptions is reached through the
    // concrete class, hence the cast.
    if (loggerSink)
      std::static_pointer_cast<core::service>(service)->loggerOptions.sink = loggerSink;
    EXPECT_FALSE(service->AddComponent(other).has_value());
    return Captured([&] { return service->Bootstrap(args); });
  }

  bool NothingStarted() const { return handler->started == 0 && other->started == 0; }

  // Declared before the components and the service, so it is destroyed after them and outlives a
  // channel made on its executor.
  asio::io_context io;
  std::shared_ptr<FakeComponent> handler = std::make_shared<FakeComponent>("handler");
  std::shared_ptr<FakeComponent> other = std::make_shared<FakeComponent>("asterisk");
  ServicePtr service;
  std::function<void(std::string_view)> loggerSink;
  fs::path dir_;

 private:
  fs::path previous_;
  std::map<std::string, std::string> savedEnv_;
};

TEST_F(BootstrapTest, HelpFlagsPrintTheHelpAndReadNothing) {
  for (const char* flag : {"--help", "-help", "-h", "--h"}) {
    const Outcome outcome = Boot({flag});
    EXPECT_EQ(outcome.out, kHelp) << flag;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(handler->configured, 0);
  }
  // Only the help, though the version was asked for too.
  const Outcome both = Boot({"--help", "--version"});
  EXPECT_EQ(both.out, kHelp);
}

TEST_F(BootstrapTest, VersionFlagsPrintTheVersion) {
  for (const char* flag : {"--version", "-v"}) {
    const Outcome outcome = Boot({flag});
    EXPECT_EQ(outcome.out, "v1.0.0-rc.12\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(handler->configured, 0);
  }
}

TEST_F(BootstrapTest, HelpShowsTheDefaultsFromTheEnvironment) {
  ::setenv("KELVOR_TELQUIST_LOG_FORMAT", "json", 1);
  std::string expected = kHelp;
  // The 9 characters are the word console with its two quotes; below, 21 is the length of the
  // whole default note with its leading space. An empty variable thus removes the note instead of
  // showing an empty value.
  expected.replace(expected.find("\"console\""), 9, "\"json\"");
  EXPECT_EQ(Boot({"-h"}).out, expected);

  ::setenv("KELVOR_TELQUIST_LOG_FORMAT", "", 1);
  expected = kHelp;
  expected.replace(expected.find(" (default: \"console\")"), 21, "");
  EXPECT_EQ(Boot({"-h"}).out, expected);
}

TEST_F(BootstrapTest, UndefinedFlagIsAUsageError) {
  const Outcome outcome = Boot({"--verbose"});
  // The message shows the flag with one dash though it was given with two.
  EXPECT_EQ(outcome.err, "Incorrect Usage. flag provided but not defined: -verbose\n\n" + kHelp);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(handler->configured, 0);
}

TEST_F(BootstrapTest, DebugVariableThatIsNoBooleanEndsWithStatusOne) {
  ::setenv("KELVOR_TELQUIST_DEBUG", "yes", 1);
  const Outcome outcome = Boot({});
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "could not parse \"yes\" as bool value for flag debug: invalid syntax\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(handler->configured, 0);
}

TEST_F(BootstrapTest, HelpCommandConfiguresFirst) {
  const Outcome outcome = Boot({"help"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(handler->configured, 1);
  EXPECT_EQ(other->configured, 1);
  EXPECT_TRUE(handler->greeting);  // the section's keys were folded to lower case
  EXPECT_TRUE(NothingStarted());
  // The log lines of the configuration step, then the help.
  ASSERT_TRUE(outcome.out.ends_with(kHelp)) << outcome.out;
  // The help is known to be at the end, so cutting off its length leaves just the log lines.
  const std::string log = outcome.out.substr(0, outcome.out.size() - kHelp.size());
  EXPECT_NE(log.find("configuring service..."), std::string::npos) << log;
  EXPECT_NE(log.find("read configuration successfully"), std::string::npos) << log;
  EXPECT_NE(log.find("./config/config.yml"), std::string::npos) << log;
  EXPECT_EQ(outcome.err, "");

  // An unknown topic has its own status, 3, while the usage and configuration errors in these
  // tests give 1.
  const Outcome topic = Boot({"help", "x"});
  EXPECT_EQ(topic.err, "No help topic for 'x'\n");
  EXPECT_EQ(topic.status, 3);
  EXPECT_TRUE(NothingStarted());
}

TEST_F(BootstrapTest, HelpCommandFailsWhenTheConfigurationDoes) {
  const Outcome outcome = Boot({"--config-dir", (dir_ / "none").string(), "help"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "open " + (dir_ / "none").string() + "/config.yml: no such file or directory\n");
  EXPECT_EQ(outcome.out.find("USAGE:"), std::string::npos);
}

TEST_F(BootstrapTest, AllRefusalsAreReportedTogetherAndNothingStarts) {
  // Replaced before Boot, which passes whatever the two members hold to the new service.
  handler = std::make_shared<FakeComponent>("handler", Error("missing devices"));
  other = std::make_shared<FakeComponent>("asterisk",
                                          Error("missing configuration for component: asterisk"));
  const Outcome outcome = Boot({});
  EXPECT_EQ(outcome.status, 1);
  // The components are configured in no fixed order.
  const std::string a = "\t* missing devices";
  const std::string b = "\t* missing configuration for component: asterisk";
  // The list's own text ends with two newlines and printing adds one more, hence three at the end.
  // Both orders of the refusals are accepted.
  EXPECT_TRUE(outcome.err == "2 errors occurred:\n" + a + "\n" + b + "\n\n\n" ||
              outcome.err == "2 errors occurred:\n" + b + "\n" + a + "\n\n\n")
      << outcome.err;
  EXPECT_EQ(handler->configured, 1);
  EXPECT_EQ(other->configured, 1);
  EXPECT_TRUE(NothingStarted());
  EXPECT_NE(outcome.out.find("read configuration successfully"), std::string::npos);
}

TEST_F(BootstrapTest, LogFormatIsConsoleOnlyWhenExactlySo) {
  struct Case {
    std::vector<std::string> args;
    // Null leaves the variable unset, so the default, console, applies; an empty string is a set
    // value and gives JSON.
    const char* env;  // KELVOR_TELQUIST_LOG_FORMAT, when set
    bool json;
  };
  const Case cases[] = {
      {{"--log-format=Console", "help"}, nullptr, true},
      {{"--log-format=json", "help"}, nullptr, true},
      {{"help"}, "json", true},
      {{"help"}, "", true},
      {{"help"}, nullptr, false},
      {{"--log-format", "console", "help"}, "json", false},
  };
  for (const auto& c : cases) {
    // The environment outlasts each round, so a case without a value must clear what the case
    // before it set.
    if (c.env) {
      ::setenv("KELVOR_TELQUIST_LOG_FORMAT", c.env, 1);
    } else {
      ::unsetenv("KELVOR_TELQUIST_LOG_FORMAT");
    }
    const Outcome outcome = Boot(c.args);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string firstLine = outcome.out.substr(0, outcome.out.find('\n'));
    // A JSON log line is an object and starts with a brace. The last case also shows that the flag
    // wins over the variable.
    EXPECT_EQ(firstLine.starts_with("{"), c.json) << firstLine;
    EXPECT_NE(firstLine.find("configuring service..."), std::string::npos) << firstLine;
  }
}

// The valid config/config.yml from SetUp is still there, so the error proves that it does not
// stand in for a missing file in the given directory.
TEST_F(BootstrapTest, GivenConfigDirectoryIsTheOnlyOneRead) {
  const std::string missing = (dir_ / "opt-x").string();
  const Outcome outcome = Boot({"--config-dir", missing});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "open " + missing + "/config.yml: no such file or directory\n");
  EXPECT_EQ(handler->configured, 0);

  ::setenv("KELVOR_TELQUIST_CONFIG_DIR", missing.c_str(), 1);
  // The variable works like the flag: the same directory, the same error and no fallback.
  EXPECT_EQ(Boot({}).err, "open " + missing + "/config.yml: no such file or directory\n");
}

// The error of the local file is not what gets reported. The test needs a machine without a
// config.yml in that /etc directory.
TEST_F(BootstrapTest, InvalidLocalConfigFallsBackToEtcWhoseErrorIsReported) {
  WriteConfig("config/config.yml", "handler: [unclosed\n");
  const Outcome outcome = Boot({});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "open /etc/kelvor-telquist/config.yml: no such file or directory\n");
}

TEST_F(BootstrapTest, BadConfigFilesEndWithAClearErrorAndStatusOne) {
  struct Case {
    std::string content;
    std::string error;
  };
  // Since 31 is odd, the 4096 steps give each of the 256 byte values 16 times, starting with 7,
  // 38, 69.
  std::string binary;
  for (int i = 0; i < 4096; ++i)
    binary += static_cast<char>((i * 31 + 7) & 0xff);
  // Each bracket is closed, so only the depth of 5000 is at fault, far beyond the limit of 100.
  std::string nested = "a: " + std::string(5000, '[') + std::string(5000, ']') + "\n";
  const Case cases[] = {
      {"- a list\n", "line 1: the top level is a list, not a mapping"},
      {"a: 1\na: 2\n", "line 2: key \"a\" is defined twice"},
      {"? [x]\n: 1\n", "line 1: a mapping key is a list, not text"},
      {nested, "line 1: nesting deeper than 100 levels"},
      {binary, ""},
  };
  const std::string configDir = (dir_ / "bad").string();
  // Each error names the file, then the line.
  const std::string prefix = "While parsing config: " + configDir + "/config.yml: ";
  for (const auto& c : cases) {
    WriteConfig(dir_ / "bad" / "config.yml", c.content);
    const Outcome outcome = Boot({"--config-dir", configDir});
    EXPECT_EQ(outcome.status, 1);
    // An empty error stands for a text that is not fixed here: the message must still name the
    // file and a line.
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.err.starts_with(prefix + "line ")) << outcome.err;
    } else {
      EXPECT_EQ(outcome.err, prefix + c.error + "\n");
    }
    EXPECT_EQ(handler->configured, 0);
  }
}

// The sink sees the line that reports the completed bootstrap and closes go; that wakes the
// component, which raises the signal; the service then stops its components and logs the end of
// the shutdown.
TEST_F(BootstrapTest, OtherPositionalArgumentsAreIgnoredAndTheServiceRuns) {
  // Once the service is up, a SIGTERM stops it in order.
  other->go = MakeChannel<Empty>(io.get_executor(), 1);
  // The default action of SIGTERM would end the test process, so the signal must not be raised
  // before the service is ready to handle it.
  other->onGo = [] { std::raise(SIGTERM); };
  std::string log;
  loggerSink = [&](std::string_view line) {
    log += line;
    // Only wakes the component; the signal itself is raised from its coroutine, not from inside
    // the logger.
    if (line.find("service bootstrap completed") != std::string_view::npos) other->go->Close();
  };
  const Outcome outcome = Boot({"serve", "now"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(handler->started, 1);
  EXPECT_EQ(other->started, 1);
  EXPECT_NE(log.find("shutdown completed"), std::string::npos) << log;
}

}  // namespace
}  // namespace telquist::core
