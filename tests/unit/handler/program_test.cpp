// The built program, run as a user runs it.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/help_text.hpp"

extern char** environ;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with `args` in an empty working directory (so no configuration is found),
// collecting both outputs; kills it when it has not ended within ten seconds.
Outcome RunProgram(const std::vector<std::string>& args) {
  Outcome outcome;
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  posix_spawn_file_actions_addclose(&actions, errPipe[0]);
  posix_spawn_file_actions_addchdir_np(&actions, TELQUIST_EMPTY_DIR);
  std::vector<char*> argv;
  std::string program = TELQUIST_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto& arg : copies)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return outcome;
  }
  std::array<pollfd, 2> fds = {pollfd{outPipe[0], POLLIN, 0}, pollfd{errPipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&outcome.out, &outcome.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (open > 0) {
    ADD_FAILURE() << "the program did not end in time";
    kill(pid, SIGKILL);
    for (auto& fd : fds) {
      if (fd.fd >= 0) close(fd.fd);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

const std::string& kHelp = telquist::testing::kHelpText;

struct ProgramCase {
  std::vector<std::string> args;
  std::string out;
};

TEST(ProgramTest, AnswersVersionAndHelpWithoutConfiguration) {
  const ProgramCase cases[] = {
      {{"--version"}, "v1.0.0-rc.12\n"},
      {{"-v"}, "v1.0.0-rc.12\n"},
      {{"--help"}, kHelp},
      {{"-h"}, kHelp},
      {{"--help", "--version"}, kHelp},
  };
  for (const auto& c : cases) {
    const Outcome outcome = RunProgram(c.args);
    EXPECT_EQ(outcome.status, 0) << c.args[0];
    EXPECT_EQ(outcome.out, c.out) << c.args[0];
    EXPECT_EQ(outcome.err, "") << c.args[0];
  }
}

// Without a configuration file the start fails at once, with status 1 and the reason on
// standard error.
TEST(ProgramTest, MissingConfigurationEndsWithStatusOne) {
  const Outcome outcome = RunProgram({"--config-dir", TELQUIST_EMPTY_DIR});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_FALSE(outcome.err.empty());
  EXPECT_EQ(outcome.err.back(), '\n');
}

// A site's configuration with every key right; the broker's port is closed, so that the start
// fails at once after the configuration step.
const std::string kGoodConfig = R"(rabbitmq-broker:
  url: amqp://guest:guest@127.0.0.1:1/
  entry-point:
    name: telquist.requests
    declare-args:
      x-anything: 1
  publish-target:
    name: amq.topic
asterisk:
  host: 127.0.0.1
  port: 1
  username: telquist
  password: secret
devices:
  - phone-number: "101"
    fullname: Alice
  - Phone-Number: "102"
    fullname: Bob
location:
  concession: 1
  network: 2
  plaza: 3
  instance: 4
send-interval: 30
)";

// The warn lines of a console log up to the start of the components (the configuration step's),
// each without its time.
std::vector<std::string> Warnings(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\tbootstrapping service components...") != std::string::npos) break;
    const auto tab = line.find('\t');
    if (tab != std::string::npos && line.compare(tab + 1, 5, "warn\t") == 0) {
      lines.push_back(line.substr(tab + 1));
    }
  }
  return lines;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "not in the configuration: " << from;
    return text;
  }
  return text.replace(at, from.size(), to);
}

// Each mistake of the configuration file and the warning it gives at start ("FILE" stands for the
// file's path); the service starts as it did before, mistakes and all.
TEST(ProgramTest, ConfigurationMistakesAreNamedAtStart) {
  struct Case {
    std::string from;
    std::string to;
    std::vector<std::string> warnings;
    bool starts = true;  // else the configuration is refused after the warnings
  };
  const std::string unknown = "warn\tunknown configuration key\t{\"service\": \"telquist\", ";
  const Case cases[] = {
      {"", "", {}},
      {"send-interval: 30",
       "send-intervall: 10",
       {unknown + R"("key": "send-intervall", "did-you-mean": "send-interval", "file": "FILE", )"
                  R"("line": 24})"}},
      {"  password: secret",
       "  pasword: secret",
       {unknown + R"("key": "asterisk.pasword", "did-you-mean": "asterisk.password", )"
                  R"("file": "FILE", "line": 13})"}},
      {"  - phone-number: \"101\"",
       "  - phone_number: \"101\"",
       {unknown + R"("key": "devices[0].phone_number", "did-you-mean": "devices[0].phone-number", )"
                  R"("file": "FILE", "line": 15})",
        "warn\ta device has no phone number\t{\"service\": \"telquist\", \"component\": "
        R"("handler", "fullname": "Alice", "file": "FILE", "line": 15})"}},
      {"  url: amqp",
       "  uri: amqp",
       {unknown + R"("key": "rabbitmq-broker.uri", "did-you-mean": "rabbitmq-broker.url", )"
                  R"("file": "FILE", "line": 2})"}},
      {"asterisk:",
       "asteriks:",
       {unknown + R"("key": "asteriks", "did-you-mean": "asterisk", "file": "FILE", "line": 9})"},
       false},
      {"send-interval: 30",
       "send-interval: 30\ncolour: blue",
       {unknown + R"("key": "colour", "file": "FILE", "line": 25})"}},
      {"send-interval: 30",
       "send-interval: 30\nmetrics:\n  lisen: 127.0.0.1:9464",
       {unknown + R"("key": "metrics.lisen", "did-you-mean": "metrics.listen", "file": "FILE", )"
                  R"("line": 26})"}},
      {"  - phone-number: \"101\"",
       "  - phone-number: 0x1F",
       {"warn\ta phone number is not all digits\t{\"service\": \"telquist\", \"component\": "
        R"("handler", "phone-number": "0x1F", "fullname": "Alice", "file": "FILE", "line": 15})"}},
      // A leading zero is kept as written, so the number is all digits.
      {"  - phone-number: \"101\"", "  - phone-number: 0101", {}},
      {"  - Phone-Number: \"102\"",
       "  - Phone-Number: 101",
       {"warn\ta phone number is listed twice\t{\"service\": \"telquist\", \"component\": "
        R"("handler", "phone-number": "101", "fullname": "Bob", "file": "FILE", "line": 17, )"
        R"("first-line": 15})"}},
      {"devices:\n  - phone-number: \"101\"\n    fullname: Alice\n  - Phone-Number: \"102\"\n"
       "    fullname: Bob\n",
       "devices: []\n",
       {"warn\tthe phone book lists no device\t{\"service\": \"telquist\", \"component\": "
        R"("handler", "file": "FILE", "line": 14})"}},
  };
  const auto dir = std::filesystem::path(TELQUIST_EMPTY_DIR).parent_path() / "mistakes";
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "config.yml").string();
  for (const auto& c : cases) {
    const std::string config = c.from.empty() ? kGoodConfig : Replace(kGoodConfig, c.from, c.to);
    std::ofstream(file, std::ios::trunc) << config;
    const Outcome outcome = RunProgram({"--config-dir", dir.string()});
    std::vector<std::string> expected;
    for (std::string warning : c.warnings) {
      warning.replace(warning.find("FILE"), 4, file);
      expected.push_back(warning);
    }
    EXPECT_EQ(Warnings(outcome.out), expected) << c.to << "\n" << outcome.out << outcome.err;
    // The mistakes end nothing: the start goes on until the broker cannot be reached.
    EXPECT_EQ(outcome.out.find("bootstrapping service components...") != std::string::npos,
              c.starts)
        << c.to;
    EXPECT_EQ(outcome.status, 1);
  }
}

// The packaged configuration's placeholders refuse the start, each naming the key and the file.
TEST(ProgramTest, PlaceholderSecretsRefuseTheStartNamingWhatToEdit) {
  const auto dir = std::filesystem::path(TELQUIST_EMPTY_DIR).parent_path() / "placeholders";
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "config.yml").string();
  std::ofstream(file, std::ios::trunc)
      << Replace(Replace(kGoodConfig, "guest:guest@", "telquist:CHANGE-ME@"), "password: secret",
                 "password: CHANGE-ME");
  const Outcome outcome = RunProgram({"--config-dir", dir.string()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "2 errors occurred:\n"
            "\t* asterisk.password still holds the placeholder CHANGE-ME: put the AMI user's "
            "secret in " +
                file +
                "\n"
                "\t* rabbitmq-broker.url still holds the placeholder CHANGE-ME: put the broker "
                "account's password in " +
                file + "\n\n\n");
}

// The packaged layout: the secrets are service credentials that still hold the placeholder, and
// the start is refused naming each key and the credential to set.
TEST(ProgramTest, PlaceholderCredentialsRefuseTheStartNamingWhatToSet) {
  const auto dir = std::filesystem::path(TELQUIST_EMPTY_DIR).parent_path() / "credentials-case";
  const auto credentials = dir / "credentials";
  std::filesystem::create_directories(credentials);
  for (const char* name : {"broker-password", "ami-password"}) {
    std::ofstream((credentials / name).string(), std::ios::trunc) << "CHANGE-ME\n";
  }
  std::ofstream((dir / "config.yml").string(), std::ios::trunc)
      << Replace(Replace(kGoodConfig, "  url: amqp://guest:guest@127.0.0.1:1/\n",
                         "  url: amqp://telquist@127.0.0.1:1/\n  password-file: broker-password\n"),
                 "password: secret", "password-file: ami-password");
  ::setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
  const Outcome outcome = RunProgram({"--config-dir", dir.string()});
  ::unsetenv("CREDENTIALS_DIRECTORY");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "2 errors occurred:\n"
            "\t* asterisk.password-file still holds the placeholder CHANGE-ME: put the AMI user's "
            "secret in the file that the unit's LoadCredential= loads as ami-password\n"
            "\t* rabbitmq-broker.password-file still holds the placeholder CHANGE-ME: put the "
            "broker account's password in the file that the unit's LoadCredential= loads as "
            "broker-password\n\n\n");
}

}  // namespace
