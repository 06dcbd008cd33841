#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace telquist::amqp::test {

// Byte strings written out by hand in tests: numbers are single octets, text is appended as is.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::initializer_list<int> octets) { Add(octets); }

  Bytes& Add(std::initializer_list<int> octets) {
    for (int o : octets)
      data_.push_back(static_cast<std::uint8_t>(o));
    return *this;
  }
  Bytes& Add(std::string_view text) {
    data_.insert(data_.end(), text.begin(), text.end());
    return *this;
  }
  Bytes& Add(const Bytes& other) {
    data_.insert(data_.end(), other.data_.begin(), other.data_.end());
    return *this;
  }
  // A 32-bit big-endian length followed by the bytes it measures.
  Bytes& Sized(const Bytes& body) {
    const auto n = static_cast<std::uint32_t>(body.data_.size());
    Add({int(n >> 24), int((n >> 16) & 0xFF), int((n >> 8) & 0xFF), int(n & 0xFF)});
    return Add(body);
  }

  std::span<const std::uint8_t> Span() const { return data_; }
  std::string Text() const { return std::string(data_.begin(), data_.end()); }
  std::size_t Size() const { return data_.size(); }

 private:
  std::vector<std::uint8_t> data_;
};

inline std::span<const std::uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace telquist::amqp::test
