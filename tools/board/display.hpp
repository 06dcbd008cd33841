#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "render.hpp"
#include "status_table.hpp"

namespace telquist::board {

// Whether the board redraws a screen, and in colour: a screen on a terminal (unless line mode is
// asked for), colour on a screen whose TERM is known and not "dumb", and never with NO_COLOR set
// to anything but the empty text.
struct Terminal {
  bool screen = false;
  bool colour = false;
};
Terminal DetectTerminal(int fd, bool forceLines);

// Where the board's output goes: standard output, either as a screen redrawn in place (the
// terminal's alternate screen, restored at the end) or as one line per change.
class Display {
 public:
  Display(Terminal terminal, std::string title, bool siteInLines);

  void Begin();
  void End();

  // Line mode: one line per row; nothing on a screen, whose next redraw shows them.
  void Changed(const std::vector<Row>& rows, Time now);
  // Line mode: a line about the board itself ("connected to ...").
  void Notice(std::string_view text, Time now);
  // Screen: the whole screen again. Nothing in line mode.
  void Redraw(const StatusTable& table, const Footer& footer, Time now);

  bool Screen() const noexcept { return terminal_.screen; }

 private:
  Terminal terminal_;
  std::string title_;
  bool siteInLines_;
  bool begun_ = false;
};

}  // namespace telquist::board
