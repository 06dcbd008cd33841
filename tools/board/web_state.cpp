/*
 * Writes the table and the footer as the JSON text that the page reads. WebState writes the
 * members in a fixed order, with WriteRow and WriteFacts for each row, and leaves out the current
 * time; WithNow puts that in front of the finished text. One stored state can so be compared as
 * text and sent later under a new time.
 */
#include "web_state.hpp"

#include <chrono>
#include <cstdint>

#include "json/writer.hpp"

namespace telquist::board {
namespace {

std::int64_t Millis(Time time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// kUnknown leaves the switch and takes the last return.
std::string_view DirectionText(Direction direction) {
  switch (direction) {
    case Direction::kOutgoing:
      return "to";
    case Direction::kIncoming:
      return "from";
    case Direction::kUnknown:
      break;
  }
  return "with";
}

// Each further fact the board keeps of a device, one member each; the page shows them all.
void WriteFacts(json::Writer& out, const Row& row) {
  out.BeginObject();
  // Asks whether an availability has arrived, not what it says: a stored false still writes both
  // members, and none at all leaves an empty object.
  if (row.available) {
    out.Key("available").Bool(*row.available);
    out.Key("reason").String(row.reason);
  }
  out.EndObject();
}

void WriteRow(json::Writer& out, const Row& row) {
  out.BeginObject();
  out.Key("site").String(row.site);
  out.Key("number").String(row.number);
  out.Key("name").String(row.name);
  out.Key("status").String(row.status);
  out.Key("changed").Int(Millis(row.changed));
  out.Key("calls").BeginArray();
  for (const auto& call : row.calls) {
    out.BeginObject();
    out.Key("peer").String(call.peer);
    out.Key("direction").String(DirectionText(call.direction));
    out.Key("since").Int(Millis(call.since));
    out.Key("witnessed").Bool(call.witnessed);
    out.EndObject();
  }
  out.EndArray();
  // The object that WriteFacts writes is this key's value, so nothing may come between the two.
  out.Key("facts");
  WriteFacts(out, row);
  out.EndObject();
}

}  // namespace

std::string WebState(const StatusTable& table, const Footer& footer, std::string_view title,
                     Time now) {
  std::string text;
  json::Writer out(text);
  out.BeginObject();
  out.Key("title").String(title);
  out.Key("broker").String(footer.broker);
  out.Key("connected").Bool(footer.connected);
  out.Key("problem").String(footer.problem);
  out.Key("seen").Uint(footer.seen);
  out.Key("skipped").Uint(footer.skipped);
  out.Key("lastTopology");
  if (const auto last = table.LastTopology()) {
    out.Int(Millis(*last));
  } else {
    out.Null();
  }
  // Whether the service is silent is the board's to say, by its clock; how long, the page counts.
  out.Key("silentSince");
  // The time is a starting point and not a length, so the text stays the same while the silence
  // lasts and does not pass for a change at each update. With no topology yet, it counts from the
  // footer's `started`.
  if (Silence(table, footer, now)) {
    out.Int(Millis(table.LastTopology().value_or(footer.started)));
  } else {
    out.Null();
  }
  out.Key("sites").Uint(table.SiteCount());
  out.Key("rows").BeginArray();
  for (const auto& [key, row] : table.AllRows())
    WriteRow(out, row);
  out.EndArray();
  out.EndObject();
  return text;
}

std::string WithNow(std::string_view state, Time now) {
  std::string text = "{\"now\":" + std::to_string(Millis(now));
  // `state` must be the text of an object. At time 5, "{}" becomes {"now":5}, where a comma would
  // break the JSON, and {"a":1} becomes {"now":5,"a":1}.
  if (state.size() > 2) text += ',';
  text.append(state.substr(1));
  return text;
}

}  // namespace telquist::board
