// Coverage-guided search for a writer output that is not valid JSON or does not read back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/json_writer_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const std::string& failure :
       {telquist::testing::CheckString(bytes, telquist::json::Escape::kHtmlSafe),
        telquist::testing::CheckString(bytes, telquist::json::Escape::kPlain),
        telquist::testing::CheckDocument(bytes)}) {
    if (!failure.empty()) {
      std::fprintf(stderr, "%s\n", failure.c_str());
      std::abort();
    }
  }
  return 0;
}
