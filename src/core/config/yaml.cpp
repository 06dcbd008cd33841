#include "core/config/yaml.hpp"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/config/scalar.hpp"
#include "text/ascii_case.hpp"

namespace telquist::core::config {
namespace {

using text::AsciiLower;

// Thrown by the builder to stop the parser at the first problem; caught in ParseConfigYaml.
struct StopParsing {};

std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string quote(std::string_view text) {
  return fmt::format("\"{}\"", printable(text));
}

struct Anchored {
  ConfigValue value;
  std::size_t count;  // values in it, itself included
  int depth;          // levels of mappings and lists in it
};

std::size_t countValues(const ConfigValue& value) {
  std::size_t count = 1;
  if (const auto* list = std::get_if<ConfigValue::List>(&value.value)) {
    for (const auto& item : *list)
      count += countValues(item);
  } else if (const auto* map = std::get_if<ConfigValue::Map>(&value.value)) {
    for (const auto& [key, item] : *map)
      count += countValues(item);
  }
  return count;
}

// Builds the value tree from the parser's events. Keys are kept as written here; folding them
// is a pass of its own, so that a value copied by an alias folds by where it lands. Key clashes
// that folding would make are caught here already, where their line is known.
class Builder final : public YAML::EventHandler {
 public:
  std::optional<ConfigValue> root;
  int rootLine = 1;
  std::string error;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (expectingKey()) fail(mark, "a mapping key is empty");
    complete(mark, ConfigValue{}, anchor, 0);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (expectingKey()) fail(mark, "a mapping key is an alias, not text");
    const auto found = anchors_.find(anchor);
    if (found == anchors_.end()) fail(mark, "an alias refers to a value that is not complete");
    const Anchored& anchored = found->second;
    copying(mark, anchored.count);
    if (static_cast<int>(stack_.size()) + anchored.depth > kMaxConfigDepth) tooDeep(mark);
    complete(mark, anchored.value, 0, anchored.depth);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (expectingKey()) {
      takeKey(mark, value);
      if (anchor != 0) anchors_[anchor] = Anchored{ConfigValue{value}, 1, 0};
      return;
    }
    // "?" marks a plain scalar, "!" a quoted or block one; an explicit tag keeps its text only
    // when it asks for text.
    const bool plain = tag == "?" || (tag != "!" && tag != "tag:yaml.org,2002:str");
    complete(mark, plain ? TypePlainScalar(value) : ConfigValue{value}, anchor, 0);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, ConfigValue{ConfigValue::List{}}, anchor, "a list");
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, ConfigValue{ConfigValue::Map{}}, anchor, "a mapping");
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    ConfigValue value;
    YAML::Mark mark;  // where it opened
    YAML::anchor_t anchor;
    int depth;  // levels in the value so far
    bool foldKeys;
    std::optional<std::string> key;                  // the key whose value comes next
    int keyLine = 0;                                 // where that key is
    std::map<std::string, int, std::less<>> folded;  // folded key -> line, where keys fold
  };

  [[noreturn]] void fail(const YAML::Mark& mark, std::string_view problem) {
    error = fmt::format("line {}: {}", mark.line + 1, problem);
    throw StopParsing{};
  }

  [[noreturn]] void tooDeep(const YAML::Mark& mark) {
    fail(mark, fmt::format("nesting deeper than {} levels", kMaxConfigDepth));
  }

  bool expectingKey() const {
    return !stack_.empty() && std::holds_alternative<ConfigValue::Map>(stack_.back().value.value) &&
           !stack_.back().key;
  }

  void takeKey(const YAML::Mark& mark, const std::string& key) {
    Frame& frame = stack_.back();
    const auto& map = std::get<ConfigValue::Map>(frame.value.value);
    if (map.contains(key)) fail(mark, fmt::format("key {} is defined twice", quote(key)));
    if (frame.foldKeys) {
      auto [at, added] = frame.folded.try_emplace(AsciiLower(key), mark.line + 1);
      if (!added) {
        fail(mark, fmt::format("key {} is the same as the key on line {} but for case", quote(key),
                               at->second));
      }
    }
    frame.key = key;
    frame.keyLine = mark.line + 1;
  }

  void open(const YAML::Mark& mark, ConfigValue value, YAML::anchor_t anchor,
            std::string_view kind) {
    if (expectingKey()) fail(mark, fmt::format("a mapping key is {}, not text", kind));
    if (static_cast<int>(stack_.size()) >= kMaxConfigDepth) tooDeep(mark);
    const bool parentFolds =
        stack_.empty() || (stack_.back().foldKeys &&
                           std::holds_alternative<ConfigValue::Map>(stack_.back().value.value));
    if (stack_.empty()) rootLine = mark.line + 1;
    stack_.push_back(Frame{std::move(value), mark, anchor, 1, parentFolds, std::nullopt, 0, {}});
  }

  void close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    complete(frame.mark, std::move(frame.value), frame.anchor, frame.depth);
  }

  // Anchors keep a copy of their value and aliases copy it again; both count against one bound.
  void copying(const YAML::Mark& mark, std::size_t count) {
    copiedValues_ += count;
    if (copiedValues_ > kMaxConfigCopiedValues) {
      fail(mark,
           fmt::format("anchors and aliases copy more than {} values", kMaxConfigCopiedValues));
    }
  }

  void complete(const YAML::Mark& mark, ConfigValue value, YAML::anchor_t anchor, int depth) {
    if (stack_.empty()) rootLine = mark.line + 1;
    // A mapping's entry is found by its key, so that is the line a message names.
    const bool entry =
        !stack_.empty() && std::holds_alternative<ConfigValue::Map>(stack_.back().value.value);
    value.line = entry ? stack_.back().keyLine : mark.line + 1;
    if (anchor != 0) {
      const std::size_t count = countValues(value);
      copying(mark, count);
      anchors_[anchor] = Anchored{value, count, depth};
    }
    if (stack_.empty()) {
      root = std::move(value);
      return;
    }
    Frame& parent = stack_.back();
    parent.depth = std::max(parent.depth, depth + 1);
    if (auto* list = std::get_if<ConfigValue::List>(&parent.value.value)) {
      list->push_back(std::move(value));
      return;
    }
    auto& map = std::get<ConfigValue::Map>(parent.value.value);
    map.emplace(std::move(*parent.key), std::move(value));
    parent.key.reset();
  }

  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  std::size_t copiedValues_ = 0;
};

// Folds the keys of nested mappings first; a clash leaves `map` as it was at its own level.
std::optional<std::string> foldMap(ConfigValue::Map& map) {
  for (auto& [key, value] : map) {
    if (auto* nested = std::get_if<ConfigValue::Map>(&value.value)) {
      if (auto clash = foldMap(*nested)) return clash;
    }
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& [key, value] : map) {
    if (!seen.insert(AsciiLower(key)).second) return AsciiLower(key);
  }
  ConfigValue::Map folded;
  for (auto& [key, value] : map)
    folded.emplace(AsciiLower(key), std::move(value));
  map = std::move(folded);
  return std::nullopt;
}

// YAML allows no control characters but tab and line ends (YAML 1.1 5.1, c-printable). A file
// in UTF-16 or UTF-32, told by its first bytes (5.2), is left to the parser.
std::optional<std::string> findControlCharacter(std::string_view text) {
  const auto at = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0x20;
  };
  const bool wide = (at(0) == 0xFE && at(1) == 0xFF) || (at(0) == 0xFF && at(1) == 0xFE) ||
                    (!text.empty() && at(0) == 0) || (text.size() > 1 && at(1) == 0);
  if (wide) return std::nullopt;
  std::size_t line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = at(i);
    if (c == '\n') {
      ++line;
      lineStart = i + 1;
    } else if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f) {
      return fmt::format("line {}, column {}: control character \\x{:02x} is not allowed", line,
                         i - lineStart + 1, c);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FoldConfigKeys(ConfigValue::Map& map) {
  return foldMap(map);
}

std::optional<Error> ParseConfigYaml(std::string_view text, ConfigValue::Map& out,
                                     std::string_view source) {
  const auto failed = [source](std::string_view problem) {
    if (source.empty()) return Error(fmt::format("While parsing config: {}", problem));
    return Error(fmt::format("While parsing config: {}: {}", source, problem));
  };
  if (auto control = findControlCharacter(text)) return failed(*control);
  Builder builder;
  try {
    std::istringstream stream{std::string(text)};
    YAML::Parser parser(stream);
    parser.HandleNextDocument(builder);
  } catch (const StopParsing&) {
    return failed(builder.error);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return failed(printable(e.msg));
    return failed(fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1,
                              printable(e.msg)));
  } catch (const std::exception& e) {
    return failed(printable(e.what()));
  }
  if (!builder.root || builder.root->IsNull()) {
    out.clear();
    return std::nullopt;
  }
  auto* map = std::get_if<ConfigValue::Map>(&builder.root->value);
  if (map == nullptr) {
    return failed(fmt::format("line {}: the top level is {}, not a mapping", builder.rootLine,
                              KindName(*builder.root)));
  }
  if (auto clash = FoldConfigKeys(*map)) {
    return failed(fmt::format("key {} is defined twice", quote(*clash)));
  }
  out = std::move(*map);
  return std::nullopt;
}

}  // namespace telquist::core::config
