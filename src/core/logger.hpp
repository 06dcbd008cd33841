#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/event_map.hpp"

namespace telquist::core {

enum class LogLevel { kDebug, kInfo, kWarn, kError };
enum class LogFormat { kConsole, kJson };

// One named value of a log entry. A field only views its key and value: build it in the logging
// call from values that outlive that call.
class LogField {
 public:
  enum class Kind { kString, kInt, kError, kObject, kJson, kSkip };

  static LogField String(std::string_view key, std::string_view value) {
    return LogField(Kind::kString, key, value, 0, nullptr);
  }
  static LogField Int(std::string_view key, std::int64_t value) {
    return LogField(Kind::kInt, key, {}, value, nullptr);
  }
  // The error's text under "error".
  static LogField Err(const Error& error) {
    return LogField(Kind::kError, "error", error.Text(), 0, nullptr);
  }
  // An absent error leaves no field on the line.
  static LogField Err(const std::optional<Error>& error) {
    return error ? Err(*error) : LogField(Kind::kSkip, {}, {}, 0, nullptr);
  }
  // A structured value, written as compact JSON with sorted keys.
  static LogField Object(std::string_view key, const EventMap& value) {
    return LogField(Kind::kObject, key, {}, 0, &value);
  }

  // A value that is already compact JSON text (one line), written as it is.
  static LogField Json(std::string_view key, std::string_view json) {
    return LogField(Kind::kJson, key, json, 0, nullptr);
  }

  Kind kind() const noexcept { return kind_; }
  std::string_view key() const noexcept { return key_; }
  std::string_view text() const noexcept { return text_; }
  std::int64_t integer() const noexcept { return integer_; }
  const EventMap* object() const noexcept { return object_; }

 private:
  LogField(Kind kind, std::string_view key, std::string_view text, std::int64_t integer,
           const EventMap* object)
      : kind_(kind), key_(key), text_(text), integer_(integer), object_(object) {}

  Kind kind_;
  std::string_view key_;
  std::string_view text_;
  std::int64_t integer_;
  const EventMap* object_;
};

struct LoggerOptions {
  LogLevel level = LogLevel::kInfo;
  LogFormat format = LogFormat::kConsole;
  // Receives each finished line (line end included) in one call. Default: one write(2) to
  // standard output; a failed write is reported on standard error.
  std::function<void(std::string_view line)> sink;
  // Pushes out what the sink holds. Default: nothing (the default sink holds nothing back).
  std::function<void()> flush;
  // The clock for time stamps and sampling windows. Default: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// A structured logger handle. Copies share the output, the sampling counters and the encoding
// buffer; a derived logger adds fixed fields. A default-constructed Logger is "none": it is
// disabled at every level and writes nothing.
class Logger {
 public:
  Logger() = default;
  // `fixed` are the logger's own fields (for the service's logger: service=<name>).
  static Logger Create(LoggerOptions options,
                       std::vector<std::pair<std::string, std::string>> fixed = {});

  explicit operator bool() const noexcept { return state_ != nullptr; }

  // Whether lines are JSON objects (else console lines).
  bool JsonFormat() const noexcept;

  // The one test made before any work is done for an entry.
  bool Enabled(LogLevel level) const noexcept { return state_ != nullptr && level >= level_; }

  template <class... Fields>
  void Debug(std::string_view msg, const Fields&... fields) const {
    log(LogLevel::kDebug, msg, fields...);
  }
  template <class... Fields>
  void Info(std::string_view msg, const Fields&... fields) const {
    log(LogLevel::kInfo, msg, fields...);
  }
  template <class... Fields>
  void Warn(std::string_view msg, const Fields&... fields) const {
    log(LogLevel::kWarn, msg, fields...);
  }
  template <class... Fields>
  void Error(std::string_view msg, const Fields&... fields) const {
    log(LogLevel::kError, msg, fields...);
  }

  // A logger with this one's fixed fields followed by `key`=`value`; this one is unchanged.
  Logger With(std::string_view key, std::string_view value) const;

  // Pushes out whatever the output holds.
  void Flush() const;

 private:
  struct State;
  struct Shared;

  template <class... Fields>
  void log(LogLevel level, std::string_view msg, const Fields&... fields) const {
    if (!Enabled(level)) return;
    const LogField list[] = {fields..., LogField::Int({}, 0)};  // never empty
    write(level, msg, list, sizeof...(Fields));
  }
  void write(LogLevel level, std::string_view msg, const LogField* fields, std::size_t count) const;

  Logger(std::shared_ptr<const State> state, LogLevel level)
      : state_(std::move(state)), level_(level) {}

  std::shared_ptr<const State> state_;
  LogLevel level_ = LogLevel::kError;  // kept beside state_ so that Enabled reads one object
};

}  // namespace telquist::core
