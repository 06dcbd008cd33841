#pragma once
// The metrics component: the HTTP endpoint that a monitoring system scrapes (/metrics) and that
// probes ask whether the service lives (/healthz) and can do its work (/readyz).

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/component.hpp"
#include "http/request_parser.hpp"
#include "http/response.hpp"

namespace telquist::metrics {

inline constexpr std::string_view kID = "metrics";
// How long the processing loop may spend on one item and still count as alive, without a
// service manager's watchdog to take the interval from: the packaged unit's WatchdogSec.
inline constexpr std::chrono::seconds kDefaultAliveLimit{30};

// A new, unconfigured metrics component; it serves only when `metrics.listen` is set.
core::ComponentPtr Create();

// `metrics.listen`: "host:port" with an IPv4 address, a bracketed IPv6 address or "localhost",
// and a port from 0 (one the kernel picks) to 65535.
std::expected<asio::ip::tcp::endpoint, core::Error> ParseListen(std::string_view text);

// What the endpoint answers from; a test fills it by hand.
struct Health {
  // Empty while the processing loop lives, else why not.
  std::string loop;
  // Each empty when it holds, else why not ("broker not connected", "PBX not logged in").
  std::string broker;
  std::string pbx;
};

// The answer to one request: GET /metrics with `metricsText`, GET /healthz, GET /readyz, 404 for
// any other path, 405 for any other method on these.
http::Response Route(const http::Request& request, const Health& health,
                     const std::function<std::string()>& metricsText);

}  // namespace telquist::metrics
