#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace telquist::json {

// How text is escaped. Both forms escape '"', '\\', the control bytes and invalid UTF-8;
// kHtmlSafe (message bodies) also escapes '<', '>', '&', U+2028 and U+2029.
enum class Escape { kPlain, kHtmlSafe };

// How tokens are laid out.
//   kCompact:  {"a":1,"b":[]}
//   kSpaced:   {"a": 1, "b": []}          (console log lines)
//   kIndented: two spaces per level, one member per line, "key": value; empty containers stay {} /
//   []
enum class Layout { kCompact, kSpaced, kIndented };

// Appends `text` as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view text, Escape escape);

// A streaming JSON writer that appends straight into a caller-owned buffer: no document tree.
// The caller keeps the calls well-formed (a Key before each member value inside an object).
class Writer {
 public:
  explicit Writer(std::string& out, Escape escape = Escape::kHtmlSafe,
                  Layout layout = Layout::kCompact)
      : out_(out), escape_(escape), layout_(layout) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();

  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(std::int64_t value);
  Writer& Uint(std::uint64_t value);
  Writer& Double(double value);
  Writer& Bool(bool value);
  Writer& Null();
  // A value that is already JSON text, written as it stands.
  Writer& Raw(std::string_view json);

 private:
  struct Level {
    bool object = false;
    bool empty = true;
  };

  // Open containers, innermost last. The first kInlineDepth levels live in the writer itself, so
  // that writing a document allocates nothing beyond the text it appends.
  static constexpr std::size_t kInlineDepth = 16;

  Level& top() { return depth_ <= kInlineDepth ? inline_[depth_ - 1] : deeper_.back(); }
  void push(Level level);
  void pop();
  void beforeValue();
  void newline();
  void open(char bracket, bool object);
  void close(char bracket);

  std::string& out_;
  Escape escape_;
  Layout layout_;
  std::array<Level, kInlineDepth> inline_{};
  std::vector<Level> deeper_;
  std::size_t depth_ = 0;
  bool afterKey_ = false;
};

}  // namespace telquist::json
