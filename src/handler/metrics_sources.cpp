#include "handler/metrics_sources.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "domain/device.hpp"
#include "metrics/registry.hpp"

namespace telquist::handler {

void ShareWithMetrics(Loop& loop) {
  metrics::Metrics& metrics = metrics::Global();
  if (!metrics.enabled) return;
  if (!loop.pulse) loop.pulse = std::make_shared<notify::LoopPulse>();
  metrics.loopPulse = loop.pulse;
  // Read at a scrape, between two steps of the loop: the table is whole then, on the one thread.
  const std::weak_ptr<repository::PBXRepository> weak = loop.repository;
  metrics.devicesByStatus = [weak] {
    // Every status, at zero too, so that a query over one of them always has a series.
    metrics::StatusCounts counts = {{std::string(domain::kStatusIdle), 0},
                                    {std::string(domain::kStatusDialing), 0},
                                    {std::string(domain::kStatusRinging), 0},
                                    {std::string(domain::kStatusTalking), 0}};
    const auto repository = weak.lock();
    if (!repository) return counts;
    for (const auto& [number, status] : repository->DevicesStatus()) {
      auto slot = std::find_if(counts.begin(), counts.end(), [&status](const auto& entry) {
        return entry.first == status.Status;
      });
      if (slot == counts.end()) {
        counts.emplace_back(status.Status, 1);
      } else {
        ++slot->second;
      }
    }
    return counts;
  };
  if (!loop.reach) return;
  metrics.devicesAvailability = [weak] {
    metrics::Availabilities availabilities;
    const auto repository = weak.lock();
    if (!repository) return availabilities;
    availabilities.devices = repository->Devices().size();
    for (const auto& [number, availability] : repository->DevicesAvailability())
      availabilities.known.emplace_back(number, availability.Now.Available);
    return availabilities;
  };
}

}  // namespace telquist::handler
