// The built program, run as a user runs it.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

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

const std::string kHelp =
    "USAGE:\n"
    "   telquist [options]\n"
    "OPTIONS:\n"
    "   --config-dir DIRECTORY  set path to configuration DIRECTORY "
    "[$KELVOR_TELQUIST_CONFIG_DIR]\n"
    "   --log-format FORMAT     set log FORMAT (default: \"console\") "
    "[$KELVOR_TELQUIST_LOG_FORMAT]\n"
    "   --debug                 enable debug mode (default: false) [$KELVOR_TELQUIST_DEBUG]\n"
    "   --help, -h              show help (default: false)\n"
    "   --version, -v           print the version (default: false)\n"
    "   \n";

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

}  // namespace
