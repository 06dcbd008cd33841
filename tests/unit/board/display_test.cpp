/*
 * Checks when DetectTerminal reports a full screen and when it allows colour. A pseudo-terminal
 * stands in for a real one and a pipe for redirected output, so the test runs without a console.
 * Each row sets TERM and NO_COLOR through scoped objects that put the old values back.
 */
#include "display.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace telquist::board {
namespace {

// Sets or clears an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied because the pointer from getenv may no longer be valid after setenv
    // or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  ~ScopedVariable() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used below
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(BoardDisplayTest, ColourOnlyOnAKnownTerminalWithoutNoColor) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // The terminal side can be opened only after grantpt and unlockpt, and O_NOCTTY keeps it from
  // becoming the controlling terminal of the test process.
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);

  // An empty NO_COLOR does not switch colour off, while "1" does. An unset, empty or "dumb" TERM
  // gives no colour but still counts as a screen.
  const struct {
    std::optional<std::string> term;
    std::optional<std::string> noColour;
    bool colour;
  } cases[] = {
      {"xterm-256color", std::nullopt, true},
      {"xterm", "", true},
      {"xterm", "1", false},
      {"dumb", std::nullopt, false},
      {"", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ScopedVariable term("TERM", c.term);
    ScopedVariable noColour("NO_COLOR", c.noColour);
    const Terminal screen = DetectTerminal(terminal, false);
    EXPECT_TRUE(screen.screen);
    EXPECT_EQ(screen.colour, c.colour)
        << c.term.value_or("(unset)") << " " << c.noColour.value_or("(unset)");
    // Line mode, asked for or on a pipe, never colours.
    EXPECT_FALSE(DetectTerminal(terminal, true).screen);
    EXPECT_FALSE(DetectTerminal(terminal, true).colour);
    EXPECT_FALSE(DetectTerminal(pipeEnds[1], false).screen);
    EXPECT_FALSE(DetectTerminal(pipeEnds[1], false).colour);
  }
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  close(terminal);
  close(master);
}

}  // namespace
}  // namespace telquist::board
