/*
 * Checks the broker link's settings before use, fills the connect options from them and warns
 * about passwords sent unencrypted. CheckLinkSettings works through its refusals in order and
 * stores the password last, so a refused configuration stays unchanged. WarnCleartextPasswords
 * relies on IsLoopback to leave out nodes on this host.
 */
#include "component/rabbitmqbroker/link_security.hpp"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cctype>
#include <ranges>
#include <string>
#include <utility>

#include "core/config/placeholder.hpp"
#include "core/config/secret_file.hpp"

namespace telquist::rabbitmqbroker {

std::optional<core::Error> CheckLinkSettings(rabbitmqConfig& config) {
  // Compares emptiness, not content: both set or both empty passes, one alone is refused.
  if (config.Tls.CertFile.empty() != config.Tls.KeyFile.empty()) {
    return core::Error(
        "rabbitmq-broker.tls: cert-file and key-file go together; set both or neither");
  }
  if (config.PasswordFile.empty()) return std::nullopt;
  // A copy, so that adding the single URL leaves the configured list as it was.
  std::vector<std::string> urls = config.URLs;
  if (!config.URL.empty()) urls.push_back(config.URL);
  for (const std::string& url : urls) {
    const auto uri = amqp::ParseUri(url);
    // Whether the URL holds a password is judged by its user information, never shown.
    if (uri && !uri->password.empty()) {
      return core::Error(
          "rabbitmq-broker: the url carries a password and password-file is set; leave the "
          "password out of the url");
    }
  }
  auto secret = core::config::ReadSecretFile("rabbitmq-broker.password-file", config.PasswordFile);
  if (!secret) return std::move(secret.error());
  if (*secret == core::config::kPlaceholderSecret) {
    return core::Error(core::config::PlaceholderRefusal(
        "rabbitmq-broker.password-file", "the broker account's password",
        core::config::SecretFileWhere(config.PasswordFile)));
  }
  config.password = std::move(*secret);
  return std::nullopt;
}

amqp::ConnectOptions LinkOptions(const BrokerTls& tls) {
  amqp::ConnectOptions options;
  options.caFile = tls.CaFile;
  options.certFile = tls.CertFile;
  options.keyFile = tls.KeyFile;
  options.serverName = tls.ServerName;
  return options;
}

bool IsLoopback(std::string_view host) {
  constexpr std::string_view kLocalhost = "localhost";
  const auto lower = [](char c) {
    // std::tolower is undefined for negative values, which a plain char may hold; hence the cast
    // to unsigned char first.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  if (std::ranges::equal(host | std::views::transform(lower), kLocalhost)) return true;
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  // Names are not resolved here: a host that is neither "localhost" in any letter case nor an
  // address literal counts as remote, even if it would resolve to 127.0.0.1.
  return !ec && address.is_loopback();
}

void WarnCleartextPasswords(const core::Logger& logger, const std::vector<amqp::Uri>& nodes) {
  for (const amqp::Uri& node : nodes) {
    if (node.Tls() || node.password.empty() || IsLoopback(node.host)) continue;
    logger.Warn("the broker password crosses the network in clear text: use amqps://",
                core::LogField::String("host", node.host), core::LogField::Int("port", node.port));
  }
}

}  // namespace telquist::rabbitmqbroker
