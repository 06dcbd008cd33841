#pragma once

#include <string_view>

namespace telquist::core::config {

// One decodable field of a record: the key it is read from and the member it fills.
// A record that can be decoded from configuration lists its fields in a static function:
//
//   struct Location {
//     std::int64_t Concession = 0; ...
//     static auto ConfigFields() {
//       return std::tuple{ConfigField{"concession", &Location::Concession}, ...};
//     }
//   };
//
// Supported member types: std::string, std::int64_t (and other integers), bool, double,
// std::chrono::nanoseconds, std::vector<T> of any supported T, ConfigValue::Map, ConfigValue,
// and records that have ConfigFields().
template <class Record, class Member>
struct ConfigField {
  std::string_view key;
  Member Record::*member;
};

}  // namespace telquist::core::config
