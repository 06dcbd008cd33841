#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "amqp/uri.hpp"

namespace telquist::board {

struct Options {
  // The broker's nodes: one, or several of a cluster, tried in turn.
  std::vector<std::string> urls = {"amqp://guest:guest@127.0.0.1:5672/"};
  std::string exchange = "amq.topic";
  std::string queue = "telquist.requests";
  std::string site = "#";  // "C.N.P.I" (the location numbers) or "#" (every site)
  std::string bindingKey = "#";
  // The statuses count as stale once no device list has come for this long: twice the site's
  // send interval (the service's default, 30 s, without one).
  std::chrono::seconds staleAfter{60};
  bool lines = false;
  // Where the web page is served, when it is.
  std::optional<asio::ip::tcp::endpoint> http;
  bool help = false;
};

// The environment variable that may hold the URL (several separated by spaces), so that a
// password need not appear in a process listing.
inline constexpr const char* kUrlVariable = "TELQUIST_BOARD_URL";

extern const char* const kUsage;

// Reads the command line (without the program name). Each setting comes from its flag (--url
// repeated for several nodes), else (the URLs only) from `environmentUrl`, else from the
// configuration file of --config-dir (`url` or `urls`), else from the default. A failure is the
// text to show the user.
std::expected<Options, std::string> ParseOptions(std::span<const std::string> args,
                                                 std::optional<std::string> environmentUrl);

// The binding key for "C.N.P.I" ("c.C.n.N.p.P.pbx.I.#") or "#". Each number is a whole number,
// written back as the service writes it, so nothing else can reach the key.
std::expected<std::string, std::string> SiteBindingKey(std::string_view site);

// The broker as shown on screen: scheme, host, port and virtual host, never the credentials.
std::string BrokerText(const amqp::Uri& uri);

}  // namespace telquist::board
