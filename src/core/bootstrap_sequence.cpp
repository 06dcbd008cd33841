#include <fmt/core.h>
#include <fmt/ranges.h>

#include "core/service_record.hpp"

namespace telquist::core {

// Layer by layer: each layer is every component whose dependencies have all been placed.
// Whatever is left when a layer comes out empty can never be placed: a cycle, or a dependency
// on an ID that nobody registered (and everything that waits on such a component).
std::expected<std::vector<std::string>, ExitStatusError> service::computeBootstrapSequence() {
  std::vector<std::string> sequence;
  while (!componentsDeps.empty()) {
    std::set<std::string> layer;
    for (const auto& [id, deps] : componentsDeps) {
      if (deps.empty()) layer.insert(id);
    }
    if (layer.empty()) {
      std::vector<std::string_view> left;
      left.reserve(componentsDeps.size());
      for (const auto& entry : componentsDeps)
        left.push_back(entry.first);
      ErrorList errors;
      errors.Append(Error(fmt::format("circular dependency found: [{}]", fmt::join(left, " "))));
      return std::unexpected(ExitStatusError(1, errors));
    }
    for (const auto& id : layer) {
      componentsDeps.erase(id);
      sequence.push_back(id);
    }
    for (auto& [id, deps] : componentsDeps) {
      std::erase_if(deps, [&layer](const std::string& dep) { return layer.contains(dep); });
    }
  }
  return sequence;
}

}  // namespace telquist::core
