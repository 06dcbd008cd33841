/*
 * Turns a HOST:PORT text into a TCP endpoint without a name lookup, checking the port, then the
 * brackets, then the address; each failure returns the same error text.
 */
#include "http/endpoint.hpp"

#include <charconv>

namespace telquist::http {

std::expected<asio::ip::tcp::endpoint, std::string> ParseEndpoint(std::string_view text) {
  const auto invalid = [] {
    return std::unexpected(std::string("want host:port, the host an IP address or localhost"));
  };
  // The last colon splits, so "[::1]:9100" gives "[::1]" and "9100".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // std::from_chars stops at the first character that is no digit, so "80x" parses as 80 and only
  // the end check refuses it.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number > 65535) {
    return invalid();
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return invalid();
  } else if (host.find(':') != std::string_view::npos) {
    return invalid();  // an IPv6 address goes in brackets
  }
  if (host == "localhost") host = "127.0.0.1";
  asio::error_code error;
  const auto address = asio::ip::make_address(std::string(host), error);
  if (error || host.empty()) return invalid();
  return asio::ip::tcp::endpoint(address, static_cast<unsigned short>(number));
}

}  // namespace telquist::http
