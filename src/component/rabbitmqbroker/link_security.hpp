#pragma once
// What keeps the broker link's secrets: the password read from a file, the TLS settings of
// amqps://, and a warning where a password would cross the network in clear text.

#include <optional>
#include <string_view>
#include <vector>

#include "amqp/connection.hpp"
#include "amqp/uri.hpp"
#include "base/error.hpp"
#include "component/rabbitmqbroker/config.hpp"
#include "core/logger.hpp"

namespace telquist::rabbitmqbroker {

// Reads password-file into `config.password` and checks the TLS settings: a URL that carries a
// password beside password-file, or a client certificate without its key (or the other way
// round), is refused naming the keys. A URL that does not parse is left to the start, which
// reports it as for any other section.
std::optional<core::Error> CheckLinkSettings(rabbitmqConfig& config);

// What every connect takes from the section's tls mapping.
amqp::ConnectOptions LinkOptions(const BrokerTls& tls);

// "localhost", 127.0.0.0/8 and ::1: a link that never leaves this host.
bool IsLoopback(std::string_view host);

// Warns once per node whose plain amqp:// link would carry a password to another host.
void WarnCleartextPasswords(const core::Logger& logger, const std::vector<amqp::Uri>& nodes);

}  // namespace telquist::rabbitmqbroker
