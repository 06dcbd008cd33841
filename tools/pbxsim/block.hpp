#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace telquist::pbxsim {

// One AMI message as the PBX writes it: "Key: Value" lines ended by CR LF, in the order they were
// added (the PBX's own order, which the action writer of src/ami does not keep), and an empty line.
class Block {
 public:
  Block& Add(std::string_view key, std::string_view value) &;
  Block&& Add(std::string_view key, std::string_view value) && {
    return std::move(Add(key, value));
  }
  // Adds the line only when `value` is not empty (an ActionID that the action did not carry).
  Block& AddIfSet(std::string_view key, std::string_view value) &;
  Block&& AddIfSet(std::string_view key, std::string_view value) && {
    return std::move(AddIfSet(key, value));
  }

  // The finished message, with its closing empty line.
  std::string Take() &&;
  // Appends the finished message to `out`.
  void AppendTo(std::string& out) &&;

 private:
  std::string text_;
};

}  // namespace telquist::pbxsim
