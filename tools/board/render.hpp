#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "status_table.hpp"

namespace telquist::board {

// The text as it may go to a terminal: control characters (C0, DEL, C1: escape sequences
// included) and bytes that are not UTF-8 each become '?', so no message can drive the terminal.
std::string SafeText(std::string_view text);

// What the footer tells besides the table.
struct Footer {
  std::string broker;  // never with credentials
  bool connected = false;
  std::string problem;  // why the last connection ended or failed; empty before the first try
  std::uint64_t seen = 0;
  std::uint64_t skipped = 0;
  // The service counts as silent once no device list has come for longer than `staleAfter`,
  // counted from `started` until the first one; 0 never.
  Time started{};
  WallClock::duration staleAfter{};
};

// How long the service has been silent, once that is longer than the footer's `staleAfter`;
// none while it is not.
std::optional<WallClock::duration> Silence(const StatusTable& table, const Footer& footer,
                                           Time now);

struct ScreenSize {
  std::size_t columns = 80;
  std::size_t lines = 24;
};

// HH:MM:SS in local time.
std::string ClockText(Time time);
// "4 s", "12 min", "3 h".
std::string AgeText(WallClock::duration age);
// The row's calls: "to 102 since 08:00:01", "from 101 since ...", joined by "; ". A call already
// under way when the board first heard of the device says "seen" instead of "since".
std::string CallsText(const Row& row);

// The whole screen, drawn over the last one from the top left corner: a title, one line per row
// (as many as fit), the footer. `title` names what is watched. Each line is cut to the width;
// statuses are coloured when `colour` is set. While the service is silent (Silence) the footer
// says for how long and the rows are dimmed, each status marked "(stale)".
std::string Screen(const StatusTable& table, const Footer& footer, std::string_view title,
                   ScreenSize size, bool colour, Time now);

// One line of the line mode for a row that changed (no line end).
std::string ChangeLine(const Row& row, bool withSite, Time now);

}  // namespace telquist::board
