// The configuration reader on arbitrary bytes: YAML events to the typed tree, key folding, the
// bounds on nesting and aliases, and the scalar parsers that the tree and the command line share.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config/scalar.hpp"
#include "core/config/yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telquist::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  config::ConfigValue::Map values;
  if (const auto error = config::ParseConfigYaml(text, values)) {
    if (!error->Text().starts_with("While parsing config: ")) __builtin_trap();
  } else if (config::FoldConfigKeys(values)) {
    __builtin_trap();  // a loaded tree is folded already
  }

  if (size <= 64) {
    (void)config::TypePlainScalar(text);
    (void)config::DurationFromText(text);
    (void)config::ParseFloat(text);
    (void)config::ParseBool(text);
    if (const auto integer = config::ParseInt(text)) {
      // Every integer reads back from its decimal form.
      const auto back = config::ParseInt(std::to_string(*integer));
      if (!back || *back != *integer) __builtin_trap();
    }
  }
  return 0;
}
