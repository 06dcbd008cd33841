#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace telquist::amqp {

// Why a decode stopped. The codec is free of I/O and of std::expected so that the fuzzer's
// compiler can build it; the connection turns a fault into an AMQP error.
enum class DecodeFault : std::uint8_t {
  kNone,
  kTruncated,         // a length or value runs past the end of its input
  kUnknownFieldType,  // a field value whose type letter RabbitMQ does not use
  kTooDeep,           // tables or arrays nested deeper than kMaxFieldDepth
  kBadFrameEnd,       // the octet after a frame's payload is not 0xCE
  kFrameTooLarge,     // a frame above the negotiated frame-max
  kUnknownFrameType,
  kUnknownMethod,  // a class and method id pair the client does not take
  kMalformed,      // a well-sized payload whose content breaks the protocol's rules
};

std::string_view DescribeFault(DecodeFault fault);

// Big-endian reads over a byte span (AMQP 0-9-1 4.2.2). Every read checks the remaining length
// first; after the first failure every further read fails too and the fault is kept.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool Octet(std::uint8_t& out) {
    if (!Need(1)) return false;
    out = bytes_[pos_++];
    return true;
  }
  bool Short(std::uint16_t& out) { return Number(out); }
  bool Long(std::uint32_t& out) { return Number(out); }
  bool LongLong(std::uint64_t& out) { return Number(out); }

  bool Take(std::size_t size, std::span<const std::uint8_t>& out) {
    if (!Need(size)) return false;
    out = bytes_.subspan(pos_, size);
    pos_ += size;
    return true;
  }
  bool ShortString(std::string& out) {
    std::uint8_t size = 0;
    return Octet(size) && Text(size, out);
  }
  bool LongString(std::string& out) {
    std::uint32_t size = 0;
    return Long(size) && Text(size, out);
  }

  bool Fail(DecodeFault fault) {
    if (fault_ == DecodeFault::kNone) fault_ = fault;
    pos_ = bytes_.size();
    return false;
  }
  DecodeFault Fault() const noexcept { return fault_; }
  std::size_t Remaining() const noexcept { return bytes_.size() - pos_; }

 private:
  bool Need(std::size_t size) {
    if (fault_ != DecodeFault::kNone) return false;
    if (size > Remaining()) return Fail(DecodeFault::kTruncated);
    return true;
  }
  template <class T>
  bool Number(T& out) {
    if (!Need(sizeof(T))) return false;
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      value = static_cast<T>((value << 8) | bytes_[pos_ + i]);
    pos_ += sizeof(T);
    out = value;
    return true;
  }
  bool Text(std::size_t size, std::string& out) {
    std::span<const std::uint8_t> raw;
    if (!Take(size, raw)) return false;
    out.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  DecodeFault fault_ = DecodeFault::kNone;
};

// Big-endian writes appended to a byte string (the outgoing buffer itself, so frames are built in
// place). Lengths that do not fit their field make the writer fail; callers check Ok() before the
// bytes leave.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Octet(std::uint8_t value) { out_ += static_cast<char>(value); }
  void Short(std::uint16_t value) { Number(value); }
  void Long(std::uint32_t value) { Number(value); }
  void LongLong(std::uint64_t value) { Number(value); }
  void Raw(std::string_view bytes) { out_.append(bytes); }

  void ShortString(std::string_view text) {
    if (text.size() > 0xFF) {
      ok_ = false;
      return;
    }
    Octet(static_cast<std::uint8_t>(text.size()));
    Raw(text);
  }
  void LongString(std::string_view text) {
    if (text.size() > 0xFFFFFFFFu) {
      ok_ = false;
      return;
    }
    Long(static_cast<std::uint32_t>(text.size()));
    Raw(text);
  }

  // A 32-bit length written later, once what it measures has been written.
  std::size_t BeginLength() {
    const std::size_t at = out_.size();
    Long(0);
    return at;
  }
  void EndLength(std::size_t at) {
    const std::size_t size = out_.size() - at - 4;
    if (size > 0xFFFFFFFFu) ok_ = false;
    Patch(at, static_cast<std::uint32_t>(size));
  }
  void Patch(std::size_t at, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) {
      out_[at + static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
      value >>= 8;
    }
  }

  void Fail() { ok_ = false; }
  bool Ok() const noexcept { return ok_; }
  std::string& Out() noexcept { return out_; }

 private:
  template <class T>
  void Number(T value) {
    char bytes[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      bytes[sizeof(T) - 1 - i] = static_cast<char>(value & 0xFF);
      value = static_cast<T>(value >> 8);
    }
    out_.append(bytes, sizeof(T));
  }

  std::string& out_;
  bool ok_ = true;
};

}  // namespace telquist::amqp
