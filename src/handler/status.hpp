#pragma once
// The status line the service manager shows an operator.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "component/asterisk/asterisk.hpp"
#include "component/rabbitmqbroker/rabbitmqbroker.hpp"
#include "core/channel.hpp"
#include "core/notify/notifier.hpp"

namespace telquist::handler {

// How often the peers' state is looked at; a change reaches the manager within this time.
inline constexpr std::chrono::seconds kStatusPeriod{1};

// "broker connected, PBX logged in, 3 devices", each part negated when it does not hold.
std::string StatusLine(bool brokerConnected, bool pbxLoggedIn, std::size_t devices);

// Tells `notifier` the status line whenever it changes, until `stop` closes. `devices` is the
// size of the phone book, fixed once it is checked.
asio::awaitable<void> ReportStatus(notify::NotifierPtr notifier, asterisk::PBXPtr pbx,
                                   rabbitmqbroker::BrokerPtr broker, std::size_t devices,
                                   core::SignalPtr stop,
                                   std::chrono::steady_clock::duration period = kStatusPeriod);

}  // namespace telquist::handler
