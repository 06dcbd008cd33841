#pragma once

#include <string>
#include <string_view>

#include "render.hpp"
#include "status_table.hpp"

namespace telquist::board {

// What the web page shows, as one JSON object: the title, the footer's facts, and one member per
// row with its calls; times are milliseconds since 1970 by the board's clock, which the page
// lines up with its own by "now". A row's "facts" holds whatever else the board knows of a device
// ({"available": false, "reason": "unregistered"}), each shown by the page as it stands, so a new
// fact needs a member here and nothing on the page.
//
// {"now": 0, "title": "...", "broker": "amqp://...", "connected": true, "problem": "",
//  "seen": 74, "skipped": 0, "lastTopology": 0 or null, "silentSince": 0 or null,
//  "sites": 1, "rows": [{"site": "c.1.n.2.p.3.pbx.4", "number": "101", "name": "Alice",
//  "status": "TALKING", "changed": 0, "calls": [{"peer": "102", "direction": "to",
//  "since": 0, "witnessed": true}], "facts": {}}]}
//
// Without "now": two states equal but for the clock give equal texts.
std::string WebState(const StatusTable& table, const Footer& footer, std::string_view title,
                     Time now);
// The state with "now" put in front.
std::string WithNow(std::string_view state, Time now);

}  // namespace telquist::board
