#pragma once

#include <string>
#include <string_view>

#include "base/event_map.hpp"

namespace telquist::domain {

// The value of the event's key `name`: the key as written if the event has it, else the first
// key equal to it under Unicode simple case folding, else the empty text. `name` is ASCII.
std::string EventField(const core::EventMap& event, std::string_view name);

// True when `key` equals the ASCII `name` under Unicode simple case folding.
bool EqualFold(std::string_view key, std::string_view name);

}  // namespace telquist::domain
