#pragma once

#include <expected>
#include <string>

#include "base/error.hpp"
#include "base/event_map.hpp"
#include "domain/channel_table.hpp"

namespace telquist::domain {

struct Hangup {
  std::string CallerIDName;
  std::string CallerIDNum;
  std::string UniqueID;
  // The channel that ended.
  ChannelFacts Channel = {};

  friend bool operator==(const Hangup&, const Hangup&) = default;
};

// Each field from its event key, matched exactly or else without regard to letter case; a
// missing key leaves the field empty. An event holds only text, so decoding does not fail.
std::expected<Hangup, core::Error> NewHangup(const core::EventMap& event);

}  // namespace telquist::domain
