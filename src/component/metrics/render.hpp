#pragma once
// The service's metrics in the text exposition format.

#include <optional>
#include <string>
#include <string_view>

#include "ami/stats.hpp"
#include "metrics/registry.hpp"

namespace telquist::metrics {

// What the components' states give at a scrape.
struct PeerState {
  bool brokerConnected = false;
  bool pbxLoggedIn = false;
  // None before the PBX component has made its client.
  const ami::ClientStats* ami = nullptr;
};

// Every telquist_ family, then the process_ families.
std::string Render(const Metrics& metrics, std::string_view version, const PeerState& peers);

}  // namespace telquist::metrics
