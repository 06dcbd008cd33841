#pragma once
// What the publisher counts of each message it handles, one call per step.

#include <chrono>

#include "base/out_message.hpp"
#include "metrics/registry.hpp"

namespace telquist::metrics {

// Offered at the hand-off by the repository, on the processing loop's task: its cause is the
// event being handled, if any, and it has not been published yet.
inline void Offered(rabbitmqbroker::OutgoingMessage& message) noexcept {
  Metrics& metrics = Global();
  metrics.handOffOffered.Inc();
  message.EventReadAt = metrics.currentEventReadAt;
  message.PublishedAt = {};
}

// Taken from the hand-off.
inline void Taken() noexcept {
  Global().handOffTaken.Inc();
}

// Written to the broker; the confirmation's round trip starts now.
inline void Published(rabbitmqbroker::OutgoingMessage& message) {
  message.PublishedAt = std::chrono::steady_clock::now();
  Global().published.For(message.OperationCode).Inc();
}

// Carried over to a new channel: published again if the last channel had published it (the link
// was lost before its confirmation), not if it never left.
inline void Republished(const rabbitmqbroker::OutgoingMessage& message) {
  if (message.PublishedAt == std::chrono::steady_clock::time_point{}) return;
  Global().republished.For(message.OperationCode).Inc();
}

inline void Confirmed(const rabbitmqbroker::OutgoingMessage& message) {
  Metrics& metrics = Global();
  metrics.confirmed.For(message.OperationCode).Inc();
  metrics.confirmRoundTrip.Observe(std::chrono::steady_clock::now() - message.PublishedAt);
  if (message.EventReadAt != std::chrono::system_clock::time_point{}) {
    metrics.eventToConfirm.Observe(std::chrono::system_clock::now() - message.EventReadAt);
  }
  if (message.Origin) metrics.requestsAnswered.Inc();
}

// Refused by the broker (nack).
inline void Refused(const rabbitmqbroker::OutgoingMessage& message) {
  Global().refused.For(message.OperationCode).Inc();
}

}  // namespace telquist::metrics
