#pragma once
// How the consumer and the publisher tell a set-up step that failed because the connection was
// just lost (a loss like any other: pause, then carry on with whatever connection the reconnect
// watcher has stored by then) from one that fails for good.

#include <memory>

#include "amqp/connection.hpp"
#include "component/rabbitmqbroker/rabbitmqbroker.hpp"

namespace telquist::rabbitmqbroker {

// True when `used` (the connection a set-up step ran on) is lost and that loss has not had its
// pause yet; `paused` then remembers it. A step that fails again on the same lost connection
// after the pause is final: the reconnect did not make it in time.
inline bool FirstFailureOnLostLink(const BrokerConnection& used, BrokerConnection& paused) {
  if (!used || !used->IsClosed() || paused == used) return false;
  paused = used;
  return true;
}

}  // namespace telquist::rabbitmqbroker
