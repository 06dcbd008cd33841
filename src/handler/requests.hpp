#pragma once
// What the processing loop makes of the deliveries of the entry-point queue: full-info requests
// answered a burst at a time, anything else rejected so that it cannot hold the prefetch window.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/delivery.hpp"
#include "core/channel.hpp"
#include "core/logger.hpp"
#include "repository/pbx.hpp"

namespace telquist::handler {

inline constexpr std::string_view kOpcodeHeader = "opcode";
inline constexpr std::string_view kRequestFullInfo = "REQ_PBX_GET_FULLINFO";

// Only a text header counts: the same letters sent as a byte array are not a request.
bool AsksFullInfo(const rabbitmqbroker::BrokerDelivery& delivery);

// The opcode as a warning names it: its text, "(none)" without the header, or the type of a
// header that is no text ("(byte array)", ...).
std::string OpcodeOf(const rabbitmqbroker::BrokerDelivery& delivery);

// Rejects a delivery that is no full-info request, without requeue (a dead-letter exchange, where
// the operator set one, keeps it), counts it and warns naming its opcode. Left unsettled it would
// hold a slot of the prefetch window for good, and come back after every reconnect.
void RefuseStray(const core::Logger& logger, const rabbitmqbroker::BrokerDelivery& delivery);

// `first` and every delivery already waiting behind it in `deliveries`, taken without waiting for
// more: the full-info requests among them, in their order, each the origin of its answer; the
// others refused on the way. A burst is bounded by what the broker may have unacknowledged (the
// prefetch window), since the requests in it are settled only once answered.
std::vector<repository::DeliveryPtr> TakeBurst(
    const core::Logger& logger, rabbitmqbroker::BrokerDelivery first,
    core::Channel<rabbitmqbroker::BrokerDelivery>& deliveries);

}  // namespace telquist::handler
