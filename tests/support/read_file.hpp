#pragma once

// A fixture or capture file read whole. A file that cannot be read throws with its path, so the
// test or benchmark that wanted it fails saying which, instead of reading nothing.

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace telquist::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace telquist::testing
