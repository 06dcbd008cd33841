/*
 * Checks where the configuration file is looked for and how failures to read it are worded, using
 * real files and permissions. The fixture makes a new temporary directory the working directory,
 * so relative paths such as "config/config.yml" resolve inside it. Tests write files there and
 * then call FindConfig, which chooses a place, or ReadConfigFile, which takes a path. The
 * permission test reads through ReadUnprivileged, since the superuser would be able to open a
 * locked file.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/config/file.hpp"

namespace telquist::core {
namespace {

namespace fs = std::filesystem;

// What `read` gives, read as a user that permissions bind: this process unless it is the
// superuser, whom they do not bind; then a child that has become nobody (65534).
std::string ReadUnprivileged(const std::function<std::string()>& read) {
  if (::geteuid() != 0) return read();
  int pipe[2];
  // Failures come back as text, so the caller's comparison fails and shows the reason.
  if (::pipe(pipe) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    std::string text = "could not become nobody";
    // The group must change first: once the user id is given up, the process may no longer change
    // its group.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) text = read();
    // The child then leaves through _exit, which skips the exit handlers and buffered output it
    // inherited from the test program.
    const auto written = ::write(pipe[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(pipe[1]);
  // The parent has just closed its own write end; while that stayed open, the loop below would not
  // reach the end of the pipe.
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, n);
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

// Runs each test in a fresh temporary directory as the working directory, and leaves the
// working directory as it found it.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    // mkdtemp overwrites the XXXXXX in place, so this must be a writable string; afterwards it
    // holds the real path.
    std::string pattern = (fs::temp_directory_path() / "telquist-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Goes back first, so that the process is not left standing in a deleted directory.
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  static void Write(const fs::path& path, const std::string& text) {
    // A bare name such as "plain" has no parent to create.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the test reads it.
    std::ofstream(path) << text;
  }

  fs::path previous_;
  fs::path dir_;
};

TEST_F(ConfigFileTest, GivenDirectoryIsTheOnlyPlaceLookedAt) {
  // A decoy: a valid local file that must not be used once a directory is given.
  Write("config/config.yml", "a: 1\n");
  const auto missing = config::FindConfig((dir_ / "opt-x").string(), "telquist");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "open " + (dir_ / "opt-x").string() + "/config.yml: no such file or directory");

  Write(dir_ / "opt-x" / "config.yml", "Asterisk:\n  Host: pbx\n");
  const auto found = config::FindConfig((dir_ / "opt-x").string(), "telquist");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->FilePath(), (dir_ / "opt-x").string() + "/config.yml");
  ASSERT_NE(found->ValueAt("asterisk.host"), nullptr);
}

TEST_F(ConfigFileTest, WithoutDirectoryTheLocalConfigComesFirst) {
  Write("config/config.yml", "a: 1\n");
  const auto found = config::FindConfig("", "telquist");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->FilePath(), "./config/config.yml");
  EXPECT_EQ(found->ReadInt("a"), 1);
}

TEST_F(ConfigFileTest, AnyFailureOfTheLocalConfigFallsBackAndTheLastErrorIsReported) {
  // The machine has no configuration under /etc for this made-up service.
  const std::string etcError =
      "open /etc/kelvor-telquist-test-none/config.yml: no such file or directory";
  // The service name gets the prefix "kelvor-" in the path under /etc.
  EXPECT_EQ(config::FindConfig("", "telquist-test-none").error().Text(), etcError);

  // The local file now exists but does not parse; its own error gives way to the one for /etc.
  Write("config/config.yml", "a: [1\n");
  EXPECT_EQ(config::FindConfig("", "telquist-test-none").error().Text(), etcError);
}

TEST_F(ConfigFileTest, ReadingErrorsCarryThePathAndTheSystemsDescription) {
  // A directory in the file's place can be opened but not read, hence "read" in the message where
  // the others say "open".
  fs::create_directories("config/config.yml");
  EXPECT_EQ(config::ReadConfigFile("./config/config.yml").error().Text(),
            "read ./config/config.yml: is a directory");

  Write("plain", "not a directory\n");
  EXPECT_EQ(config::ReadConfigFile("plain/config.yml").error().Text(),
            "open plain/config.yml: not a directory");

  Write("bad/config.yml", "- a\n");
  EXPECT_EQ(config::ReadConfigFile("bad/config.yml").error().Text(),
            "While parsing config: bad/config.yml: line 1: the top level is a list, not a mapping");

  // Only the file is locked: another user may pass through the folders to it.
  fs::permissions(".", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  Write("locked/config.yml", "a: 1\n");
  fs::permissions("locked/config.yml", fs::perms::none);
  EXPECT_EQ(ReadUnprivileged([] {
              const auto read = config::ReadConfigFile("locked/config.yml");
              return read ? std::string("read") : read.error().Text();
            }),
            "open locked/config.yml: permission denied");
}

}  // namespace
}  // namespace telquist::core
