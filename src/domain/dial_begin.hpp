#pragma once

#include <expected>
#include <string>

#include "base/error.hpp"
#include "base/event_map.hpp"
#include "domain/channel_table.hpp"

namespace telquist::domain {

struct DialBegin {
  std::string CallerIDName;
  std::string CallerIDNum;
  std::string DestCallerIDName;
  std::string DestCallerIDNum;
  std::string UniqueID;
  std::string DestUniqueID;
  // The two channels as the event shows them: the caller's, then the dialled one ("Dest").
  ChannelFacts Caller = {};
  ChannelFacts Dest = {};

  friend bool operator==(const DialBegin&, const DialBegin&) = default;
};

// Each field from its event key, matched exactly or else without regard to letter case; a
// missing key leaves the field empty. An event holds only text, so decoding does not fail.
std::expected<DialBegin, core::Error> NewDialBegin(const core::EventMap& event);

}  // namespace telquist::domain
