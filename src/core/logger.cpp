/*
 * Formats log entries as JSON or tab-separated console lines and hands each finished line to a
 * sink, standard output unless another is given. Loggers derived from one root share one Shared,
 * with its sampling counters, cached time text and line buffer, while each has its own State with
 * its fixed fields already encoded. An entry takes its time first, then passes sampling, and only
 * then is built in the shared buffer. The order matters because sampling windows run on that same
 * time and a dropped entry costs no formatting.
 */
#include "core/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>

#include "json/writer.hpp"

namespace telquist::core {
namespace {

using json::Escape;

// Each level that writes gets a table of this size; a message's hash modulo the size picks its
// counter.
constexpr std::size_t kCountersPerLevel = 4096;
constexpr std::uint32_t kSampleFirst = 100;
// Past the first 100 in a window, one entry in 100 is written: numbers 1 to 100, then 200, 300 and
// so on.
constexpr std::uint32_t kSampleThereafter = 100;
constexpr std::int64_t kSampleWindowNs = 1'000'000'000;

// Indexed by the numeric value of LogLevel, so the order here must follow that enumeration.
constexpr std::string_view kLevelText[] = {"debug", "info", "warn", "error"};

// 32-bit FNV-1a.
std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (const char c : text) {
    // The cast keeps bytes above 0x7f from being sign-extended into the upper bits of the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

// Repeats after a partial write until all bytes are out. A failure on another descriptor is
// reported on standard error; a failure there returns silently, which ends the recursion.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept at once, since building the report may change errno.
      const int err = errno;
      if (fd != STDERR_FILENO) {
        std::string report = "logger: write to standard output failed: ";
        report += std::strerror(err);
        report += '\n';
        writeAll(STDERR_FILENO, report);
      }
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes the last `width` decimal digits of `value` (not negative) at `at`; returns the end.
char* putDigits(char* at, long value, int width) {
  // Fills from the right, so short values get leading zeros: 7 with width 2 gives 07. No
  // terminating null is written.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

void appendInt(std::string& out, std::int64_t value) {
  // The longest 64-bit value takes 20 characters with its sign, so the conversion always fits.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// Compact JSON with the map's (sorted) key order.
void appendObject(std::string& out, const EventMap& map) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, key, Escape::kPlain);
    out.push_back(':');
    json::AppendString(out, value, Escape::kPlain);
  }
  out.push_back('}');
}

}  // namespace

// What all loggers derived from one root share: the output, the sampling counters, the buffer.
// The service runs on one thread, so none of it needs a lock; one line is one sink call.
struct Logger::Shared {
  struct Counter {
    // The lowest possible time, so the first entry to use a counter opens a window.
    std::int64_t windowEnd = std::numeric_limits<std::int64_t>::min();
    std::uint32_t count = 0;
  };

  LogFormat format;
  std::function<void(std::string_view)> sink;
  std::function<void()> flush;
  std::function<std::chrono::system_clock::time_point()> clock;

  std::string buffer;
  // Counters of a level are made when the level first writes: most levels of most loggers never do.
  std::unique_ptr<Counter[]> counters[4];

  // The time text up to the seconds and the zone of the last second seen: local time changes
  // its offset only at whole seconds.
  std::int64_t cachedSecond = std::numeric_limits<std::int64_t>::min();
  // Exactly 19 characters without a terminating null; appendTime passes the size explicitly.
  char cachedDate[19] = {};  // "2021-10-05T14:03:27"
  char cachedZone[5] = {};   // "+0300" or "Z"
  std::size_t zoneSize = 0;

  bool sample(LogLevel level, std::string_view msg, std::int64_t nowNs);
  void appendTime(std::string& out, std::int64_t nowNs);
};

// The fixed fields of one logger, encoded once for its format.
struct Logger::State {
  // Shared ownership keeps the sink and counters alive as long as one derived logger remains.
  std::shared_ptr<Shared> shared;
  std::string fixed;  // JSON: `,"k":"v"` per field; console: `"k": "v"` joined by ", "
};

bool Logger::Shared::sample(LogLevel level, std::string_view msg, std::int64_t nowNs) {
  auto& table = counters[static_cast<int>(level)];
  if (!table) table = std::make_unique<Counter[]>(kCountersPerLevel);
  // Neither the fixed fields nor the logger count, only level and text. Different texts that hash
  // to one slot share its limit.
  Counter& counter = table[fnv1a(msg) % kCountersPerLevel];
  // A window starts with the first entry after the previous one has ended, not on a whole second,
  // and that entry counts as 1.
  if (nowNs >= counter.windowEnd) {
    counter.count = 1;
    counter.windowEnd = nowNs + kSampleWindowNs;
  } else {
    ++counter.count;
  }
  return counter.count <= kSampleFirst || (counter.count - kSampleFirst) % kSampleThereafter == 0;
}

void Logger::Shared::appendTime(std::string& out, std::int64_t nowNs) {
  std::int64_t second = nowNs / 1'000'000'000;
  std::int64_t subNs = nowNs % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 are moved to the second below: -1 ns becomes
  // second -1 with 999,999,999 ns.
  if (subNs < 0) {
    --second;
    subNs += 1'000'000'000;
  }
  if (second != cachedSecond) {
    const auto t = static_cast<std::time_t>(second);
    std::tm tm{};
    localtime_r(&t, &tm);
    char* p = cachedDate;
    p = putDigits(p, tm.tm_year + 1900, 4);
    *p++ = '-';
    p = putDigits(p, tm.tm_mon + 1, 2);
    *p++ = '-';
    p = putDigits(p, tm.tm_mday, 2);
    *p++ = 'T';
    p = putDigits(p, tm.tm_hour, 2);
    *p++ = ':';
    p = putDigits(p, tm.tm_min, 2);
    *p++ = ':';
    putDigits(p, tm.tm_sec, 2);
    if (tm.tm_gmtoff == 0) {
      cachedZone[0] = 'Z';
      zoneSize = 1;
    } else {
      // The sign is written apart because putDigits takes no negative value: an offset of -12600 s
      // is 210 minutes and gives -0330.
      const long minutes = (tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff) / 60;
      cachedZone[0] = tm.tm_gmtoff < 0 ? '-' : '+';
      putDigits(putDigits(cachedZone + 1, minutes / 60, 2), minutes % 60, 2);
      zoneSize = 5;
    }
    cachedSecond = second;
  }
  out.append(cachedDate, sizeof cachedDate);
  out.push_back('.');
  char millis[3];
  // Cut off, not rounded, so 999,999,999 ns gives 999 and never carries into the cached second.
  putDigits(millis, subNs / 1'000'000, 3);
  out.append(millis, sizeof millis);
  out.append(cachedZone, zoneSize);
}

Logger Logger::Create(LoggerOptions options,
                      std::vector<std::pair<std::string, std::string>> fixed) {
  auto shared = std::make_shared<Shared>();
  shared->format = options.format;
  shared->sink = options.sink ? std::move(options.sink)
                              : [](std::string_view line) { writeAll(STDOUT_FILENO, line); };
  shared->flush = std::move(options.flush);
  shared->clock = std::move(options.clock);

  Logger logger(std::make_shared<State>(State{std::move(shared), {}}), options.level);
  for (const auto& [key, value] : fixed)
    logger = logger.With(key, value);
  return logger;
}

// Works on a copy of the state, so the logger it is called on keeps its own fields; the sink and
// counters stay common to both. A logger without state comes back unchanged.
Logger Logger::With(std::string_view key, std::string_view value) const {
  if (!state_) return *this;
  auto state = std::make_shared<State>(*state_);
  std::string& out = state->fixed;
  // In JSON each field brings its own leading comma, since the text follows the message; on the
  // console it follows an opening brace, so separators go only between fields.
  if (state->shared->format == LogFormat::kJson) {
    out.push_back(',');
    json::AppendString(out, key, Escape::kPlain);
    out.push_back(':');
  } else {
    if (!out.empty()) out.append(", ");
    json::AppendString(out, key, Escape::kPlain);
    out.append(": ");
  }
  json::AppendString(out, value, Escape::kPlain);
  return Logger(std::move(state), level_);
}

bool Logger::JsonFormat() const noexcept {
  return state_ != nullptr && state_->shared->format == LogFormat::kJson;
}

void Logger::Flush() const {
  if (state_ && state_->shared->flush) state_->shared->flush();
}

// Needs a state, and does not compare level with the logger's own level. The fields are read only
// during the call.
void Logger::write(LogLevel level, std::string_view msg, const LogField* fields,
                   std::size_t count) const {
  Shared& shared = *state_->shared;
  const auto now = shared.clock ? shared.clock() : std::chrono::system_clock::now();
  const std::int64_t nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Dropped entries have been counted too, which is how the 200th is reached.
  if (!shared.sample(level, msg, nowNs)) return;

  const bool json = shared.format == LogFormat::kJson;
  const std::string_view itemSeparator = json ? "," : ", ";
  const std::string_view keySeparator = json ? ":" : ": ";
  // Clearing keeps the capacity, so later lines seldom allocate.
  std::string& out = shared.buffer;
  out.clear();

  bool first;  // no field written yet
  if (json) {
    out.append(R"({"level":")");
    out.append(kLevelText[static_cast<int>(level)]);
    out.append(R"(","ts":")");
    shared.appendTime(out, nowNs);
    out.append(R"(","msg":)");
    json::AppendString(out, msg, Escape::kPlain);
    out.append(state_->fixed);
    // Level, time and message are already in the object, so the next field needs a separator.
    first = false;
  } else {
    shared.appendTime(out, nowNs);
    out.push_back('\t');
    out.append(kLevelText[static_cast<int>(level)]);
    out.push_back('\t');
    out.append(msg);
    first = state_->fixed.empty();
    if (!first) {
      out.append("\t{");
      out.append(state_->fixed);
    }
  }

  for (std::size_t i = 0; i < count; ++i) {
    const LogField& field = fields[i];
    // Skipped before the separator is written, so no stray comma is left.
    if (field.kind() == LogField::Kind::kSkip) continue;
    if (first) {
      out.append("\t{");  // console: the object opens with the first field
      first = false;
    } else {
      out.append(itemSeparator);
    }
    json::AppendString(out, field.key(), Escape::kPlain);
    out.append(keySeparator);
    switch (field.kind()) {
      case LogField::Kind::kString:
      case LogField::Kind::kError:
        json::AppendString(out, field.text(), Escape::kPlain);
        break;
      case LogField::Kind::kInt:
        appendInt(out, field.integer());
        break;
      case LogField::Kind::kObject:
        appendObject(out, *field.object());
        break;
      case LogField::Kind::kJson:
        // Goes in as it stands, so the text must already be one JSON value.
        out.append(field.text());
        break;
      case LogField::Kind::kSkip:
        break;
    }
  }
  // A console line without fields never opened an object, so it gets no closing brace.
  if (json || !first) out.push_back('}');
  out.push_back('\n');
  // The sink sees the shared buffer, which the next entry overwrites; it must copy what it wants
  // to keep and must not log through these loggers meanwhile.
  shared.sink(out);
}

}  // namespace telquist::core
