/*
 * Splits an AMQP URI into its parts from left to right: scheme, user information, host, port and
 * vhost, returning at the first fault with a fixed text. Delimiters are searched for in the raw
 * text and a piece is percent-decoded only after it has been cut out, so an encoded '/' or '@' is
 * data and never splits anything. The split works on views into the caller's text; the result owns
 * its strings.
 */
#include "amqp/uri.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "text/ascii_case.hpp"

namespace telquist::amqp {
namespace {

constexpr std::string_view kSchemeError = "AMQP scheme must be either 'amqp://' or 'amqps://'";
constexpr std::string_view kUserInfoError =
    "a '/' or '@' in the URI's user name or password must be percent-encoded: write '/' as %2F "
    "and '@' as %40";

// Decodes in a single pass, so "%2F" gives 2 * 16 + 15 = 47, a '/', while "%252F" gives the text
// "%2F". A '+' stays a '+'. Nothing is returned for a broken escape.
std::optional<std::string> PercentDecode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: in "a%4" the '%' is at 1 and 1 + 2 reaches the size 3, so it is
    // refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex(text[i + 1]);
    const int low = hex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

std::expected<Uri, Error> ParseUri(std::string_view text) {
  // The cast matters: isspace is undefined for a negative char, which a UTF-8 byte can be. An
  // encoded space (%20) passes.
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; })) {
    return std::unexpected(LocalError("URI must not contain whitespace"));
  }

  Uri uri;
  const std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos)
    return std::unexpected(LocalError(std::string(kSchemeError)));
  std::string scheme = text::AsciiLower(text.substr(0, schemeEnd));
  if (scheme != "amqp" && scheme != "amqps") {
    return std::unexpected(LocalError(std::string(kSchemeError)));
  }
  uri.scheme = std::move(scheme);

  std::string_view rest = text.substr(schemeEnd + 3);
  // Cut before the checks below, so a '/' or '@' in a query or fragment does not count.
  rest = rest.substr(0, rest.find_first_of("?#"));
  // A raw "/" in a password ends the authority early and makes the rest a host and a vhost
  // ("amqp://u:/s3cret@host/" would go to host "u" with vhost "s3cret@host/"), and a raw "@"
  // leaves it to a guess where the password ends: both are refused, not guessed at.
  if (const std::size_t at = rest.find('@'); at != std::string_view::npos) {
    // npos is the largest value, so a missing second '@' never compares as less. "u:p@host/a@b"
    // passes because its second '@' follows the '/'; "host/a@b" is refused, its first '@' being
    // behind one.
    if (rest.substr(0, at).find('/') != std::string_view::npos ||
        rest.find('@', at + 1) < rest.find('/', at)) {
      return std::unexpected(LocalError(std::string(kUserInfoError)));
    }
  }
  const std::size_t pathStart = rest.find('/');
  std::string_view authority = rest.substr(0, pathStart);
  const std::string_view path =
      pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);

  uri.username = "guest";
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon splits, so a password may hold further ones: "u:a:b" is user "u" with
    // password "a:b".
    const std::size_t colon = userInfo.find(':');
    auto user = PercentDecode(userInfo.substr(0, colon));
    auto password = colon == std::string_view::npos ? std::optional<std::string>(std::string())
                                                    : PercentDecode(userInfo.substr(colon + 1));
    if (!user || !password) {
      return std::unexpected(LocalError("invalid percent-encoding in the URI's user information"));
    }
    uri.username = std::move(*user);
    uri.password = std::move(*password);
  }

  std::string_view host = authority;
  std::string_view port;
  // The brackets keep the address's own colons apart from the port's: "[::1]:5673" gives host
  // "::1" and port "5673".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(LocalError("invalid IPv6 host in URI"));
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(LocalError("invalid IPv6 host in URI"));
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }

  auto decodedHost = PercentDecode(host);
  if (!decodedHost)
    return std::unexpected(LocalError("invalid percent-encoding in the URI's host"));
  uri.host = decodedHost->empty() ? std::string("localhost") : std::move(*decodedHost);

  uri.port = uri.Tls() ? 5671 : 5672;
  if (!port.empty()) {
    std::int64_t value = 0;
    // from_chars would take a leading '-', hence the separate digit check.
    const bool digits =
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The upper bound keeps the cast to int from losing bits. Port 0 or 70000 still passes here;
    // Transport::Connect refuses it.
    if (!digits || ec != std::errc{} || end != port.data() + port.size() ||
        value > std::numeric_limits<std::int32_t>::max()) {
      // The port text is left out: a password with an unescaped "/" ends up here.
      return std::unexpected(LocalError("invalid port in URI"));
    }
    uri.port = static_cast<int>(value);
  }

  if (path.empty() || path == "/") {
    uri.vhost.assign(1, '/');  // not = "/": g++ 12 -O3 warns falsely (-Wrestrict)
  } else {
    // Only the leading '/' is dropped: "/a/b" names vhost "a/b", and "/%2F" names "/" just as an
    // empty path does.
    auto vhost = PercentDecode(path.substr(1));
    if (!vhost) return std::unexpected(LocalError("invalid percent-encoding in the URI's path"));
    uri.vhost = std::move(*vhost);
  }
  return uri;
}

}  // namespace telquist::amqp
