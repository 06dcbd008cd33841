/*
 * Renders metrics as Prometheus text, appended to the caller's string. Family writes the two
 * header lines and Sample one line per value; the other methods combine them into whole families.
 * A caller using those two directly must call Family first and keep that family's samples
 * together.
 */
#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <cmath>

namespace telquist::metrics {

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// HELP escapes only backslash and line feed.
std::string escapeHelp(std::string_view help) {
  std::string out;
  for (const char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, escapeHelp(help),
                 name, type);
}

void Exposition::name(std::string_view metric, std::initializer_list<Label> labels) {
  out_ += metric;
  // A metric without labels is written bare, with no empty braces; with one it reads like
  // requests{code="200"}.
  if (labels.size() == 0) return;
  out_ += '{';
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) out_ += ',';
    first = false;
    out_ += key;
    out_ += "=\"";
    out_ += EscapeLabelValue(value);
    out_ += '"';
  }
  out_ += '}';
}

void Exposition::Sample(std::string_view metric, std::initializer_list<Label> labels,
                        double value) {
  name(metric, labels);
  // NaN and the infinities are spelled out because fmt would write them as nan and inf, not in the
  // format's own spelling.
  if (std::isnan(value)) {
    out_ += " NaN\n";
  } else if (std::isinf(value)) {
    out_ += value > 0 ? " +Inf\n" : " -Inf\n";
  } else {
    // The shortest text that reads back as the same double.
    fmt::format_to(std::back_inserter(out_), " {}\n", value);
  }
}

void Exposition::Sample(std::string_view metric, std::initializer_list<Label> labels,
                        std::uint64_t value) {
  name(metric, labels);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void Exposition::Counter(std::string_view metric, std::string_view help, std::uint64_t value) {
  Family(metric, "counter", help);
  Sample(metric, {}, value);
}

void Exposition::Gauge(std::string_view metric, std::string_view help, double value) {
  Family(metric, "gauge", help);
  Sample(metric, {}, value);
}

void Exposition::ByLabel(std::string_view metric, std::string_view type, std::string_view help,
                         std::string_view label, const LabelledCounters& counters) {
  Family(metric, type, help);
  // With no values yet, the family still shows its HELP and TYPE lines, but no samples.
  for (const auto& [value, count] : counters.Values())
    Sample(metric, {{label, value}}, count);
}

void Exposition::Histogram(std::string_view metric, std::string_view help,
                           const metrics::Histogram& histogram) {
  Family(metric, "histogram", help);
  const std::string bucket = std::string(metric) + "_bucket";
  // Each bucket must also count everything below its bound, so the separate counts are summed
  // along the way: 2, 3 and a last 1 are written as 2, 5 and 6.
  std::uint64_t cumulative = 0;
  const auto& counts = histogram.Buckets();
  for (std::size_t i = 0; i < metrics::Histogram::kBounds.size(); ++i) {
    cumulative += counts[i];
    const double seconds = std::chrono::duration<double>(metrics::Histogram::kBounds[i]).count();
    // Kept in a named string because a Label holds only views of its text.
    const std::string le = fmt::format("{}", seconds);
    Sample(bucket, {{"le", le}}, cumulative);
  }
  // The last count belongs to observations beyond the highest bound. This relies on Buckets()
  // having exactly one entry more than kBounds; with equal sizes the last bucket would be added
  // twice.
  cumulative += counts.back();
  Sample(bucket, {{"le", "+Inf"}}, cumulative);
  Sample(std::string(metric) + "_sum", {}, std::chrono::duration<double>(histogram.Sum()).count());
  Sample(std::string(metric) + "_count", {}, histogram.Count());
}

}  // namespace telquist::metrics
