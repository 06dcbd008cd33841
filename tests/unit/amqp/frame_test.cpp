#include "amqp/frame.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"
#include "support/every_cut.hpp"

namespace telquist::amqp {
namespace {

using test::Bytes;

TEST(Frame, HeartbeatLayout) {
  std::string written;
  Writer out(written);
  WriteHeartbeat(out);
  // AMQP 0-9-1 4.2.7: type 8, channel 0, size 0, frame end.
  EXPECT_EQ(written, (Bytes{8, 0, 0, 0, 0, 0, 0, 0xCE}.Text()));
}

TEST(Frame, ParsesOneFrameAtATime) {
  const Bytes two = Bytes{3, 0, 5, 0, 0, 0, 2, 'h', 'i', 0xCE, 8, 0, 0, 0, 0, 0, 0, 0xCE};
  FrameParse first = ParseFrame(two.Span(), 4096);
  ASSERT_EQ(first.status, FrameStatus::kFrame);
  EXPECT_EQ(first.frame.type, kFrameBody);
  EXPECT_EQ(first.frame.channel, 5);
  EXPECT_EQ(std::string(first.frame.payload.begin(), first.frame.payload.end()), "hi");
  EXPECT_EQ(first.consumed, 10u);

  FrameParse second = ParseFrame(two.Span().subspan(first.consumed), 4096);
  ASSERT_EQ(second.status, FrameStatus::kFrame);
  EXPECT_EQ(second.frame.type, kFrameHeartbeat);
  EXPECT_TRUE(second.frame.payload.empty());
}

// What the frame parser made of a stream: the type of each frame, the bytes they took, and
// whether it found a fault.
struct Frames {
  std::vector<std::uint8_t> types;
  std::size_t consumed = 0;
  bool fault = false;
  friend bool operator==(const Frames&, const Frames&) = default;
};

std::ostream& operator<<(std::ostream& out, const Frames& frames) {
  out << "types";
  for (const std::uint8_t type : frames.types)
    out << ' ' << int(type);
  return out << ", " << frames.consumed << " bytes" << (frames.fault ? ", fault" : "");
}

// The frames of a stream that came in two pieces, parsed as a connection's reader does: as many
// as the bytes so far hold, then more bytes.
Frames ParseInTwo(std::string_view first, std::string_view rest) {
  std::string buffer(first);
  Frames frames;
  for (;;) {
    const FrameParse parse =
        ParseFrame(test::AsBytes(buffer).subspan(frames.consumed), kFrameMinSize);
    if (parse.status == FrameStatus::kFault) {
      frames.fault = true;
      return frames;
    }
    if (parse.status == FrameStatus::kFrame) {
      frames.types.push_back(parse.frame.type);
      frames.consumed += parse.consumed;
      continue;
    }
    if (rest.empty()) return frames;
    buffer += rest;
    rest = {};
  }
}

// However the bytes of a stream are split, the frames come out the same.
TEST(Frame, EverySplitOfAStreamGivesTheSameFrames) {
  const Bytes stream = Bytes{1, 0, 1, 0, 0, 0, 4, 0, 20, 0, 41, 0xCE}
                           .Add({3, 0, 1, 0, 0, 0, 3, 'a', 'b', 'c', 0xCE})
                           .Add({8, 0, 0, 0, 0, 0, 0, 0xCE});
  const Frames all{{1, 3, 8}, stream.Size(), false};
  EXPECT_TRUE(telquist::testing::EveryCutGives(stream.Text(), all, ParseInTwo));
}

TEST(Frame, RefusesBrokenFrames) {
  struct Case {
    const char* name;
    Bytes wire;
    std::uint32_t frameMax;
    DecodeFault fault;
  };
  const Case cases[] = {
      {"bad frame end", Bytes{8, 0, 0, 0, 0, 0, 0, 0xCD}, 4096, DecodeFault::kBadFrameEnd},
      {"payload longer than its size", Bytes{3, 0, 1, 0, 0, 0, 1, 'a', 'b', 0xCE}, 4096,
       DecodeFault::kBadFrameEnd},
      {"unknown frame type", Bytes{4, 0, 0, 0, 0, 0, 0, 0xCE}, 4096,
       DecodeFault::kUnknownFrameType},
      // Refused from the header alone: nothing waits for four gigabytes to arrive.
      {"size above frame-max", Bytes{3, 0, 1, 0xFF, 0xFF, 0xFF, 0xF0}, 4096,
       DecodeFault::kFrameTooLarge},
      {"one byte above frame-max", Bytes{3, 0, 1, 0, 0, 0x0F, 0xF9}, 4096,
       DecodeFault::kFrameTooLarge},
      // The protocol header a broker answers a version mismatch with is no frame.
      {"protocol header", Bytes{}.Add("AMQP").Add({0, 0, 9, 1}), 4096, DecodeFault::kFrameTooLarge},
  };
  for (const auto& c : cases) {
    const FrameParse parse = ParseFrame(c.wire.Span(), c.frameMax);
    EXPECT_EQ(parse.status, FrameStatus::kFault) << c.name;
    EXPECT_EQ(parse.fault, c.fault) << c.name;
  }
  // Exactly frame-max is allowed.
  Bytes exact = Bytes{3, 0, 1, 0, 0, 0x0F, 0xF8};
  for (int i = 0; i < 4088; ++i)
    exact.Add({0});
  exact.Add({0xCE});
  EXPECT_EQ(ParseFrame(exact.Span(), 4096).status, FrameStatus::kFrame);
}

TEST(Frame, EveryPrefixOfAFrameAsksForMore) {
  const Bytes frame = Bytes{3, 0, 1, 0, 0, 0, 3, 'a', 'b', 'c', 0xCE};
  for (std::size_t size = 0; size < frame.Size(); ++size) {
    EXPECT_EQ(ParseFrame(frame.Span().first(size), 4096).status, FrameStatus::kNeedMore) << size;
  }
}

}  // namespace
}  // namespace telquist::amqp
