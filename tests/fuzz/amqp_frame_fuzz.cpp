// Feeds arbitrary bytes to the AMQP frame, method, content header and field table decoders, the
// way the connection's reader does: a stream of frames, each decoded by its type.
#include <cstddef>
#include <cstdint>
#include <span>

#include "amqp/content.hpp"
#include "amqp/field_table.hpp"
#include "amqp/frame.hpp"
#include "amqp/methods.hpp"

using namespace telquist::amqp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  // The bytes as one field table, as a property table of a delivery would be read.
  {
    Reader in(input);
    FieldTable table;
    ReadFieldTable(in, table);
  }

  // The bytes as a stream of frames, with a small frame-max so that the limit is reached too.
  std::span<const std::uint8_t> rest = input;
  while (!rest.empty()) {
    const FrameParse parse = ParseFrame(rest, 4096);
    if (parse.status != FrameStatus::kFrame) break;
    if (parse.frame.type == kFrameMethod) {
      IncomingMethod method;
      DecodeMethod(parse.frame.payload, method);
    } else if (parse.frame.type == kFrameHeader) {
      ContentHeader header;
      if (DecodeContentHeader(parse.frame.payload, header) == DecodeFault::kNone) {
        // What was read must be writable again (the headers go on to other code as values).
        std::string out;
        Writer writer(out);
        EncodeContentHeader(writer, header.bodySize, header.properties);
      }
    }
    rest = rest.subspan(parse.consumed);
  }
  return 0;
}
