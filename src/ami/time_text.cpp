/*
 * Formats a system-clock time as UTC text by splitting its nanoseconds into day, time of day and
 * fraction.
 */
#include "ami/time_text.hpp"

#include <cstdint>
#include <cstdio>

namespace telquist::ami {

std::string Rfc3339Nano(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto nanos = duration_cast<nanoseconds>(time.time_since_epoch());
  // floor rounds towards the past, so times before 1970 work too: -1 ns gives 1969-12-31 and
  // 23:59:59.999999999.
  const auto day = floor<days>(nanos);
  const year_month_day date{sys_days(day)};
  const hh_mm_ss clock{floor<seconds>(nanos - day)};
  auto fraction = static_cast<std::int64_t>((nanos - floor<seconds>(nanos)).count());

  char text[48];
  int length = std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()));
  // Zero must stay out of this loop, which would never end on it. Dropping zeros also narrows the
  // padding: 5000000 becomes 5 with 3 digits, printed as ".005".
  if (fraction != 0) {
    int digits = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                            ".%0*lld", digits, static_cast<long long>(fraction));
  }
  text[length++] = 'Z';
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace telquist::ami
