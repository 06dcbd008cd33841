#pragma once
// The Prometheus text exposition format, version 0.0.4, as text without I/O.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/registry.hpp"

namespace telquist::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Label = std::pair<std::string_view, std::string_view>;

// Appends families to one text: each family's HELP and TYPE lines, then its samples.
class Exposition {
 public:
  explicit Exposition(std::string& out) : out_(out) {}

  // HELP and TYPE of the family `name` ("counter", "gauge", "histogram").
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  // A whole family of one sample.
  void Counter(std::string_view name, std::string_view help, std::uint64_t value);
  void Gauge(std::string_view name, std::string_view help, double value);
  // One sample per label value, under the label `label`.
  void ByLabel(std::string_view name, std::string_view type, std::string_view help,
               std::string_view label, const LabelledCounters& counters);
  // The buckets (cumulative, with "+Inf"), the sum in seconds and the count.
  void Histogram(std::string_view name, std::string_view help, const metrics::Histogram& histogram);

 private:
  void name(std::string_view metric, std::initializer_list<Label> labels);

  std::string& out_;
};

// A label value as the format writes it: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

}  // namespace telquist::metrics
