#include "render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <vector>

namespace telquist::board {

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t Utf8Length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t length = 0;
  std::uint32_t cp = 0;
  if (byte(0) >= 0xC2 && byte(0) <= 0xDF) {
    length = 2;
    cp = byte(0) & 0x1F;
  } else if (byte(0) >= 0xE0 && byte(0) <= 0xEF) {
    length = 3;
    cp = byte(0) & 0x0F;
  } else if (byte(0) >= 0xF0 && byte(0) <= 0xF4) {
    length = 4;
    cp = byte(0) & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  const bool invalid = cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x80 && cp < 0xA0);
  return overlong || invalid ? 0 : length;
}

// Code points of text that went through SafeText.
std::size_t Width(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The first `width` code points of safe text.
std::string_view Cut(std::string_view text, std::size_t width) {
  std::size_t points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && points++ == width) {
      return text.substr(0, i);
    }
  }
  return text;
}

std::string Pad(std::string_view text, std::size_t width) {
  std::string out(Cut(text, width));
  out.append(width - Width(out), ' ');
  return out;
}

std::string_view StatusColour(std::string_view status) {
  if (status == "IDLE") return "\x1b[32m";
  if (status == "DIALING") return "\x1b[36m";
  if (status == "RINGING") return "\x1b[1;33m";
  if (status == "TALKING") return "\x1b[1;31m";
  return {};
}

// A screen line: text pieces, each with its colour (none: the terminal's own).
struct Segment {
  std::string text;
  std::string_view colour;
};

std::string Emit(const std::vector<Segment>& line, std::size_t width, bool colour) {
  std::string out;
  std::size_t used = 0;
  for (const Segment& segment : line) {
    if (used >= width) break;
    const std::string_view piece = Cut(segment.text, width - used);
    used += Width(piece);
    if (colour && !segment.colour.empty()) {
      out += segment.colour;
      out += piece;
      out += "\x1b[0m";
    } else {
      out += piece;
    }
  }
  return out;
}

std::string StatusText(const Row& row) {
  return row.status.empty() ? "?" : SafeText(row.status);
}

// A device the PBX cannot reach: said in a word beside its status, whatever it is doing.
constexpr std::string_view kOffline = "OFFLINE";
constexpr std::string_view kOfflineColour = "\x1b[1;35m";

bool Offline(const Row& row) {
  return row.available == false;
}

}  // namespace

std::string SafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
      text.remove_prefix(1);
      continue;
    }
    const std::size_t length = Utf8Length(text);
    if (length == 0) {
      out += '?';
      text.remove_prefix(1);
      continue;
    }
    out += text.substr(0, length);
    text.remove_prefix(length);
  }
  return out;
}

std::string ClockText(Time time) {
  const std::time_t seconds = WallClock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

std::string AgeText(WallClock::duration age) {
  const auto seconds =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(age).count());
  if (seconds < 120) return fmt::format("{} s", seconds);
  if (seconds < 2 * 3600) return fmt::format("{} min", seconds / 60);
  return fmt::format("{} h", seconds / 3600);
}

std::string CallsText(const Row& row) {
  std::string out;
  for (const RowCall& call : row.calls) {
    if (!out.empty()) out += "; ";
    const std::string peer = call.peer.empty() ? "?" : SafeText(call.peer);
    switch (call.direction) {
      case Direction::kOutgoing:
        out += "to " + peer;
        break;
      case Direction::kIncoming:
        out += "from " + peer;
        break;
      case Direction::kUnknown:
        out += "with " + peer;
        break;
    }
    out += (call.witnessed ? " since " : " seen ") + ClockText(call.since);
  }
  return out;
}

std::optional<WallClock::duration> Silence(const StatusTable& table, const Footer& footer,
                                           Time now) {
  if (footer.staleAfter <= WallClock::duration::zero()) return std::nullopt;
  const WallClock::duration silent = now - table.LastTopology().value_or(footer.started);
  if (silent <= footer.staleAfter) return std::nullopt;
  return silent;
}

std::string Screen(const StatusTable& table, const Footer& footer, std::string_view title,
                   ScreenSize size, bool colour, Time now) {
  const std::size_t columns = std::max<std::size_t>(size.columns, 20);
  const bool withSite = table.SiteCount() > 1;
  const auto silence = Silence(table, footer, now);
  // Last statuses of a silent service are history, not the site's state: said in words, for a
  // terminal without colour, and dimmed.
  const auto statusOf = [&](const Row& row) {
    std::string text = StatusText(row);
    if (Offline(row)) text += " " + std::string(kOffline);
    return silence ? text + " (stale)" : text;
  };
  const std::string_view dim = silence ? std::string_view("\x1b[2m") : std::string_view();
  std::size_t siteWidth = 4, numberWidth = 6, nameWidth = 4, statusWidth = 7;
  for (const auto& [key, row] : table.AllRows()) {
    siteWidth = std::max(siteWidth, Width(SafeText(row.site)));
    numberWidth = std::max(numberWidth, Width(SafeText(row.number)));
    nameWidth = std::max(nameWidth, Width(SafeText(row.name)));
    statusWidth = std::max(statusWidth, Width(statusOf(row)));
  }
  siteWidth = std::min<std::size_t>(siteWidth, 24);
  numberWidth = std::min<std::size_t>(numberWidth, 16);
  nameWidth = std::min<std::size_t>(nameWidth, 24);
  statusWidth = std::min<std::size_t>(statusWidth, 20);

  std::vector<std::vector<Segment>> lines;
  lines.push_back({{fmt::format("{}   {}   (Ctrl-C quits)", SafeText(title), ClockText(now)),
                    colour ? std::string_view("\x1b[1m") : std::string_view()}});
  std::vector<Segment> header;
  if (withSite) header.push_back({Pad("SITE", siteWidth) + "  ", {}});
  header.push_back({Pad("NUMBER", numberWidth) + "  " + Pad("NAME", nameWidth) + "  " +
                        Pad("STATUS", statusWidth) + "  CHANGED   CALLS",
                    {}});
  lines.push_back(std::move(header));

  // Title, header, an empty line and the footer take four lines.
  const std::size_t room = size.lines > 4 ? size.lines - 4 : 1;
  const Rows& rows = table.AllRows();
  const std::size_t shown = rows.size() <= room ? rows.size() : room - 1;
  auto next = rows.begin();
  for (std::size_t i = 0; i < shown; ++i, ++next) {
    const Row& row = next->second;
    std::vector<Segment> line;
    if (withSite) line.push_back({Pad(SafeText(row.site), siteWidth) + "  ", dim});
    line.push_back(
        {Pad(SafeText(row.number), numberWidth) + "  " + Pad(SafeText(row.name), nameWidth) + "  ",
         dim});
    const std::string status = statusOf(row);
    const std::string_view statusColour =
        Offline(row) ? kOfflineColour : StatusColour(StatusText(row));
    line.push_back({Pad(status, statusWidth), silence ? dim : statusColour});
    line.push_back({"  " + (row.status.empty() ? std::string("-       ") : ClockText(row.changed)) +
                        "  " + CallsText(row),
                    dim});
    lines.push_back(std::move(line));
  }
  if (shown < rows.size()) {
    lines.push_back({{fmt::format("... {} more", rows.size() - shown), {}}});
  }
  lines.push_back({});

  const std::string state = footer.connected ? std::string("connected")
                            : footer.problem.empty()
                                ? std::string("connecting...")
                                : "disconnected (" + SafeText(footer.problem) + ")";
  const auto heartbeat = table.LastTopology();
  // The state first: it is what a narrow terminal must still show. A silent service comes before
  // it: "connected" says nothing of the service, only of the broker.
  std::vector<Segment> footerLine;
  if (silence) {
    footerLine.push_back({fmt::format("service silent for {}   ", AgeText(*silence)),
                          colour ? std::string_view("\x1b[1;31m") : std::string_view()});
  }
  footerLine.push_back({state, colour
                                   ? std::string_view(footer.connected ? "\x1b[32m" : "\x1b[1;31m")
                                   : std::string_view()});
  footerLine.push_back(
      {fmt::format("   broker {}   {} message{} ({} skipped)   {}", SafeText(footer.broker),
                   footer.seen, footer.seen == 1 ? "" : "s", footer.skipped,
                   heartbeat ? "heartbeat " + AgeText(now - *heartbeat) + " ago"
                             : std::string("no heartbeat yet")),
       {}});
  lines.push_back(std::move(footerLine));

  std::string out = "\x1b[H";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += Emit(lines[i], columns, colour);
    out += "\x1b[K";
    if (i + 1 < lines.size()) out += "\r\n";
  }
  out += "\x1b[J";
  return out;
}

std::string ChangeLine(const Row& row, bool withSite, Time now) {
  std::string out = ClockText(now) + " ";
  if (withSite) out += SafeText(row.site) + " ";
  out += fmt::format("{} {} \"{}\"", SafeText(row.number), StatusText(row), SafeText(row.name));
  if (Offline(row)) out += fmt::format(" {} ({})", kOffline, SafeText(row.reason));
  const std::string calls = CallsText(row);
  if (!calls.empty()) out += " " + calls;
  return out;
}

}  // namespace telquist::board
