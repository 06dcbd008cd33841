#pragma once
// Where a server listens, as its operator writes it.

#include <asio/ip/tcp.hpp>
#include <expected>
#include <string>
#include <string_view>

namespace telquist::http {

// "HOST:PORT": the host an IPv4 address, an IPv6 address in brackets ("[::1]:9100") or
// "localhost" (127.0.0.1), the port 0 to 65535. The error says what is wanted.
std::expected<asio::ip::tcp::endpoint, std::string> ParseEndpoint(std::string_view text);

}  // namespace telquist::http
