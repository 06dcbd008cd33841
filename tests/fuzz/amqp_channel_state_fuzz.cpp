// Feeds arbitrary frame sequences into a channel's protocol state, with the client's own steps
// (consume, confirm mode, publish, close) mixed in, and checks what every owner relies on: the
// channel ends once, last, and every published message is answered exactly once, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "amqp/channel_state.hpp"

using namespace telquist::amqp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the client's steps before the frames: one bit each.
  const std::uint8_t steps = data[0];
  std::span<const std::uint8_t> rest(data + 1, size - 1);

  ChannelState state(1);
  std::string out;
  std::vector<ChannelEvent> events;
  std::uint64_t published = 0;
  if (steps & 1) state.ExpectConsumer();
  if (steps & 2) state.ConfirmSelected();
  for (int i = 0; i < ((steps >> 2) & 7); ++i)
    if (state.Published() != 0) ++published;
  if (steps & 0x20) state.BeginClose(out);

  while (!rest.empty()) {
    const FrameParse parse = ParseFrame(rest, 4096);
    if (parse.status != FrameStatus::kFrame) break;
    if (state.OnFrame(parse.frame, out, events)) break;  // the connection would close here
    rest = rest.subspan(parse.consumed);
  }
  state.End(LocalError("fuzz"), events);

  std::uint64_t next = 1;
  std::size_t ended = 0;
  for (const ChannelEvent& event : events) {
    if (const auto* c = std::get_if<Confirmation>(&event)) {
      if (c->deliveryTag != next++) std::abort();
    } else if (std::holds_alternative<ChannelEnded>(event)) {
      ++ended;
    }
  }
  if (next - 1 != published || ended != 1 || !std::holds_alternative<ChannelEnded>(events.back()))
    std::abort();
  return 0;
}
