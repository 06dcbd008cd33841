#pragma once
// What the metrics endpoint reads from the handler: the processing loop's pulse and the devices
// by status.

#include "handler/process.hpp"

namespace telquist::handler {

// When the metrics endpoint is configured: gives the loop a pulse if the service manager gave
// none, and shows the pulse and the repository's statuses to the endpoint. Nothing otherwise.
void ShareWithMetrics(Loop& loop);

}  // namespace telquist::handler
