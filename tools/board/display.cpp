/*
 * Sends the board's output to standard output, either as a screen redrawn in place or as plain
 * lines, a choice fixed when the display is built. Begin and End bracket the screen with terminal
 * escapes; Changed and Notice write in line mode, Redraw on a screen. Each call returns early in
 * the mode it does not serve, so callers need not ask which one holds.
 */
#include "display.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace telquist::board {

namespace {

void Write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // EPIPE can be seen here because main ignores SIGPIPE; by default the signal would end the
  // process first.
  if (std::fflush(stdout) != 0 && errno == EPIPE) {
    // The reader is gone (board | head): there is nobody left to show anything to.
    std::_Exit(0);
  }
}

ScreenSize CurrentSize() {
  winsize size{};
  // Asked again at each redraw, so a resize needs no stored state; a failed call or a zero size
  // gives ScreenSize's defaults.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    return {size.ws_col, size.ws_row};
  }
  return {};
}

}  // namespace

Terminal DetectTerminal(int fd, bool forceLines) {
  Terminal terminal;
  terminal.screen = !forceLines && isatty(fd) == 1;
  const char* term = std::getenv("TERM");
  const char* noColour = std::getenv("NO_COLOR");
  terminal.colour = terminal.screen && term != nullptr && *term != '\0' &&
                    std::string_view(term) != "dumb" && (noColour == nullptr || *noColour == '\0');
  return terminal;
}

Display::Display(Terminal terminal, std::string title, bool siteInLines)
    : terminal_(terminal), title_(std::move(title)), siteInLines_(siteInLines) {}

void Display::Begin() {
  if (!terminal_.screen || begun_) return;
  begun_ = true;
  // The alternate screen, and no cursor: the table takes the terminal and gives it back.
  Write("\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J");
}

void Display::End() {
  // Makes a second call harmless: Run calls End in its failure path and again afterwards.
  if (!begun_) return;
  begun_ = false;
  Write("\x1b[0m\x1b[?25h\x1b[?1049l");
}

void Display::Changed(const std::vector<Row>& rows, Time now) {
  if (terminal_.screen) return;
  std::string out;
  for (const Row& row : rows)
    out += ChangeLine(row, siteInLines_, now) + "\n";
  if (!out.empty()) Write(out);
}

void Display::Notice(std::string_view text, Time now) {
  if (terminal_.screen) return;
  Write(ClockText(now) + " board: " + SafeText(text) + "\n");
}

void Display::Redraw(const StatusTable& table, const Footer& footer, Time now) {
  if (!terminal_.screen) return;
  Write(telquist::board::Screen(table, footer, title_, CurrentSize(), terminal_.colour, now));
}

}  // namespace telquist::board
