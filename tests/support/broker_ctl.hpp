#pragma once

#include <cstdlib>
#include <string>

namespace telquist::testing {

// Runs the test broker's rabbitmqctl (`rabbitmqctl`: the command from TELQUIST_RABBITMQCTL) with
// `arguments`, quietly; its exit status.
inline int RabbitmqCtl(const std::string& rabbitmqctl, const std::string& arguments) {
  return std::system((rabbitmqctl + " -q " + arguments + " >/dev/null").c_str());
}

// Lifts the broker's memory alarm when the scope ends, however the test ends.
struct MemoryAlarmOff {
  std::string rabbitmqctl;
  ~MemoryAlarmOff() { RabbitmqCtl(rabbitmqctl, "set_vm_memory_high_watermark 0.4"); }
};

}  // namespace telquist::testing
