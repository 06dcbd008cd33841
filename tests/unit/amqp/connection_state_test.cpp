// The connection's protocol without sockets: a real broker's handshake bytes, a failure injected
// after each step, the connection methods, heartbeat deadlines and the close bound, with the clock
// passed in as a value.
#include "amqp/connection_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "amqp/field_table.hpp"
#include "bytes.hpp"

namespace telquist::amqp {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using TimePoint = ConnectionState::TimePoint;

// Any fixed point: only differences count.
const TimePoint kT0 = TimePoint{} + 1000h;

// The channel goes out in two bytes, high byte first, so channel 1 becomes 0, 1. The end octet
// 0xCE must come last, behind the length-prefixed payload, or ParseFrame does not report a whole
// frame.
Bytes Frame(int type, const Bytes& payload, int channel = 0) {
  return Bytes{type, channel >> 8, channel & 0xFF}.Sized(payload).Add({0xCE});
}
// The high byte of both ids is fixed at 0, so this serves ids up to 255: Method(10, 41) gives 0,
// 10, 0, 41. Callers add the arguments behind it.
Bytes Method(int classId, int methodId) {
  return Bytes{0, classId, 0, methodId};
}
// The code is split into two bytes, so 320 becomes 1, 64. The text's length has one byte, which
// limits the text to 255 characters. The four zeros are the class and method ids of the call at
// fault: none.
Bytes Close(int code, std::string_view text) {
  return Frame(1, Method(10, 50)
                      .Add({code >> 8, code & 0xFF, static_cast<int>(text.size())})
                      .Add(text)
                      .Add({0, 0, 0, 0}));
}
// Version 0-9 comes first, then an empty server property table, which is just a length of zero,
// then the mechanisms as one space-separated string and the locale.
Bytes Start(std::string_view mechanisms) {
  return Frame(1, Method(10, 10)
                      .Add({0, 9})
                      .Sized(Bytes{})
                      .Sized(Bytes{}.Add(mechanisms))
                      .Sized(Bytes{}.Add("en_US")));
}
// All three values are big-endian: a frameMax of 131072 is sent as 0, 2, 0, 0. The casts to int
// keep the braced list free of narrowing from unsigned.
Bytes Tune(int channelMax, std::uint32_t frameMax, int heartbeat) {
  return Frame(1, Method(10, 30).Add({channelMax >> 8, channelMax & 0xFF, int(frameMax >> 24),
                                      int((frameMax >> 16) & 0xFF), int((frameMax >> 8) & 0xFF),
                                      int(frameMax & 0xFF), heartbeat >> 8, heartbeat & 0xFF}));
}
const Bytes kOpenOk = Frame(1, Method(10, 41).Add({0}));
const Bytes kCloseOk = Frame(1, Method(10, 51));
// The reason is a short string, so its length, 3, stands in one byte before "low".
const Bytes kBlocked = Frame(1, Method(10, 60).Add({3}).Add("low"));
const Bytes kUnblocked = Frame(1, Method(10, 61));

// The frames RabbitMQ 3.10.8 sent for a login as guest to "/" and a close: start, tune (2047
// channels, 131072 bytes, 3 s), open-ok, close-ok (tests/fixtures/amqp-captures/capture.py).
std::vector<Bytes> CapturedFrames() {
  // If the capture cannot be opened, the data is empty and so is the result. The size check in
  // RealBrokerHandshakeAndClose then fails, and Driver::Handshake throws from at().
  std::ifstream file(TELQUIST_AMQP_CAPTURES "/rabbitmq-3.10.8-handshake.bin", std::ios::binary);
  const std::string data{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<Bytes> frames;
  std::span<const std::uint8_t> rest = test::AsBytes(data);
  while (!rest.empty()) {
    const FrameParse parse = ParseFrame(rest, 0);
    // A cut or damaged tail ends the split and keeps the frames before it, so a short capture
    // shows up as a wrong frame count and not as an endless loop.
    if (parse.status != FrameStatus::kFrame) break;
    // The copy keeps the frame's header and end octet, because Feed parses it again from the
    // start.
    frames.push_back(
        Bytes{}.Add(std::string_view(reinterpret_cast<const char*>(rest.data()), parse.consumed)));
    rest = rest.subspan(parse.consumed);
  }
  return frames;
}

// What the client queued, frame by frame: "heartbeat", "10.31" (class.method), "10.50 501" (a
// close with its code); the protocol header as "header".
std::vector<std::string> Frames(std::string& out) {
  std::vector<std::string> seen;
  std::span<const std::uint8_t> rest = test::AsBytes(out);
  // The protocol header is eight bytes without a frame around it, so it has to be taken off before
  // ParseFrame sees the rest.
  if (out.starts_with("AMQP")) {
    seen.push_back("header");
    rest = rest.subspan(8);
  }
  while (!rest.empty()) {
    const FrameParse parse = ParseFrame(rest, 0);
    if (parse.status != FrameStatus::kFrame) {
      // Bytes that do not parse become an entry of their own, so the comparison with the expected
      // list fails and shows where the output went wrong.
      seen.push_back("unreadable");
      break;
    }
    const auto p = parse.frame.payload;
    if (parse.frame.type == kFrameHeartbeat) {
      seen.push_back("heartbeat");
    } else {
      // Only the low bytes of the class and method ids are read, which is enough for ids below
      // 256. Bytes 4 and 5 hold a close's code: 1 and 245 give 256 + 245 = 501.
      std::string name = std::to_string(p[1]) + "." + std::to_string(p[3]);
      if (p[1] == 10 && p[3] == 50) name += " " + std::to_string(p[4] << 8 | p[5]);
      seen.push_back(name);
    }
    rest = rest.subspan(parse.consumed);
  }
  // Emptying the caller's buffer makes the next call report only what was queued since this one.
  out.clear();
  return seen;
}
using Sent = std::vector<std::string>;

// A state fed frames at a clock the test moves.
struct Driver {
  ConnectionState state{Login{"guest", "guest", "/"}};
  std::string out;
  TimePoint now = kT0;

  // Parses under the limit the state has at this moment, as tuned so far, and passes the driver's
  // clock along. EXPECT is used because ASSERT cannot return from a function with a result.
  Route Feed(const Bytes& frame) {
    const FrameParse parse = ParseFrame(frame.Span(), state.FrameLimit());
    EXPECT_EQ(parse.status, FrameStatus::kFrame);
    return state.OnFrame(parse.frame, now, out);
  }
  // Runs the captured handshake through its first `steps` broker frames.
  void Handshake(std::size_t steps) {
    // With 0 steps only the protocol header has gone out; 1 adds start-ok, 2 adds tune-ok with
    // open, and 3 leaves the connection open. The captured close-ok is the fourth frame, so 3 is
    // the most that makes sense here.
    const std::vector<Bytes> frames = CapturedFrames();
    state.Begin(out);
    for (std::size_t i = 0; i < steps; ++i)
      Feed(frames.at(i));
    // The handshake's own output is dropped so that a test sees only what its case causes. Sent
    // then marks those bytes as gone out at `now`, which is where the idle time for heartbeats
    // starts.
    out.clear();
    state.Sent(now);
  }
  void Open() { Handshake(3); }
  // Open, then with `closing` our connection.close sent (its bytes taken off `out`).
  void Open(bool closing) {
    Open();
    if (closing) {
      // The close is timed from the driver's clock, and clearing `out` keeps the expected lists of
      // closing cases free of this "10.50 200".
      state.BeginClose(now, out);
      out.clear();
    }
  }
};

TEST(ConnectionState, RealBrokerHandshakeAndClose) {
  const std::vector<Bytes> frames = CapturedFrames();
  // Fatal, because the test indexes all four frames below.
  ASSERT_EQ(frames.size(), 4u);
  Driver d;
  d.state.Begin(d.out);
  // The length is given because the literal holds zero bytes; without it the string would end
  // after "AMQP".
  EXPECT_EQ(d.out, std::string("AMQP\x00\x00\x09\x01", 8));
  d.out.clear();

  EXPECT_EQ(d.Feed(frames[0]), Route::kDone);
  // Start-Ok: client properties, PLAIN, "\0user\0password", en_US.
  const FrameParse startOk = ParseFrame(test::AsBytes(d.out), 0);
  ASSERT_EQ(startOk.status, FrameStatus::kFrame);
  Reader in(startOk.frame.payload);
  std::uint16_t classId = 0, methodId = 0;
  FieldTable properties;
  std::string mechanism, response, locale;
  // The fields carry no tags, so they must be read in wire order. The && chain stops at the first
  // one that fails, before the reader can go on from a wrong position.
  ASSERT_TRUE(in.Short(classId) && in.Short(methodId) && ReadFieldTable(in, properties) &&
              in.ShortString(mechanism) && in.LongString(response) && in.ShortString(locale));
  EXPECT_EQ(classId * 100 + methodId, 1011);
  EXPECT_EQ(mechanism, "PLAIN");
  // Twelve bytes: two zeros and "guest" twice. The authorization identity before the first zero is
  // empty.
  EXPECT_EQ(response, std::string("\0guest\0guest", 12));
  EXPECT_EQ(locale, "en_US");
  EXPECT_EQ(properties.at("capabilities"),
            FieldValue(FieldTable{{"connection.blocked", true}, {"consumer_cancel_notify", true}}));
  d.out.clear();
  // Start does not change the limit; only Tune does, as checked after the next frame.
  EXPECT_EQ(d.state.FrameLimit(), ConnectionState::kUntunedFrameLimit);

  d.Feed(frames[1]);
  // 0x07, 0xFF is 2047 channels, 0, 2, 0, 0 is 131072 bytes and 0, 3 is the heartbeat, so this
  // broker's offer comes back unchanged.
  const Bytes tuneOk = Frame(1, Method(10, 31).Add({0x07, 0xFF, 0, 2, 0, 0, 0, 3}));
  const Bytes open = Frame(1, Method(10, 40).Add({1, '/', 0, 0}));
  // One Tune yields both frames, in this order. Open does not wait for an answer, since tune-ok
  // has none.
  EXPECT_EQ(d.out, tuneOk.Text() + open.Text());
  d.out.clear();
  EXPECT_EQ(d.state.Tuned().heartbeat, 3);
  EXPECT_EQ(d.state.FrameLimit(), 131072u);
  // Sending open is not enough: the connection counts as open only once open-ok has been fed.
  EXPECT_FALSE(d.state.IsOpen());

  d.Feed(frames[2]);
  EXPECT_TRUE(d.state.IsOpen());
  EXPECT_TRUE(d.out.empty());
  EXPECT_FALSE(d.state.Ending());

  // An empty result means the close was accepted. The second call is accepted too but queues
  // nothing, so repeated closing does not send a second frame.
  EXPECT_FALSE(d.state.BeginClose(d.now, d.out));
  EXPECT_EQ(Frames(d.out), (Sent{"10.50 200"}));
  EXPECT_FALSE(d.state.BeginClose(d.now, d.out));  // once
  EXPECT_TRUE(d.out.empty());
  d.Feed(frames[3]);
  ASSERT_TRUE(d.state.Ending());
  // An answered close leaves both fields empty: no error for the channels and none for the caller
  // of Close. A close requested after the end is refused with 504.
  EXPECT_EQ(d.state.Ending()->error, std::nullopt);
  EXPECT_EQ(d.state.Ending()->closeResult, std::nullopt);
  EXPECT_TRUE(d.state.Ending()->graceful);
  EXPECT_EQ(d.state.BeginClose(d.now, d.out), AmqpError(504, "connection is closed"));
}

// Before the connection is open, what a failure means depends on the step it ends.
TEST(ConnectionState, FailureAtEachHandshakeStep) {
  const Error notStart = AmqpError(503, "expected connection.start");
  const Error login = AmqpError(403, "username or password not allowed");
  const Error vhost = AmqpError(403, "no access to this vhost");
  const Error badFrame = AmqpError(501, "a length runs past the end of the frame");
  const Error dropped = LocalError("connection closed by the broker");
  struct Case {
    const char* name;
    Bytes frame;  // empty: the link drops
    // After the protocol header, start-ok, and tune-ok with open.
    Error expected[3];
    // What is queued in answer to the failure itself, since Handshake has already emptied the
    // buffer.
    Sent sent[3];
  };
  // In each row the three entries belong to steps 0, 1 and 2. An unreadable method gives 501 at
  // every step, while the other failures turn into a refused login at step 1 and a refused vhost
  // at step 2. The broker's close is answered with close-ok only at step 2. "AMQPLAIN" contains
  // the letters PLAIN, so the last row also shows that mechanisms are matched as whole words. Its
  // error is built as a plain Error because the text carries no "Exception (403)" wrapping.
  const Case cases[] = {
      {"link dropped", Bytes{}, {dropped, login, vhost}, {{}, {}, {}}},
      {"wrong method",
       Frame(1, Method(60, 80).Add({0, 0, 0, 0, 0, 0, 0, 1, 0})),
       {notStart, login, vhost},
       {{}, {}, {}}},
      {"unreadable method",
       Frame(1, Method(10, 50).Add({1})),
       {badFrame, badFrame, badFrame},
       {{}, {}, {}}},
      {"broker close",
       Close(320, "CONNECTION_FORCED - r"),
       {notStart, login, vhost},
       {{}, {}, {"10.51"}}},
      {"content frame",
       Frame(3, Bytes{}.Add("x"), 1),
       {AmqpError(505, "unexpected frame during the handshake"), login, vhost},
       {{}, {}, {}}},
      {"start without PLAIN",
       Start("AMQPLAIN EXTERNAL"),
       {Error{403, "SASL could not negotiate a shared mechanism"}, login, vhost},
       {{}, {}, {}}},
  };
  for (const Case& c : cases) {
    // The step tells what the client is waiting for: 0 for start, 1 for tune, which follows an
    // accepted login, and 2 for open-ok, which follows an accepted vhost.
    for (std::size_t step = 0; step < 3; ++step) {
      Driver d;
      d.Handshake(step);
      // No real frame has zero bytes, so an empty one can stand for the link going down, which
      // reaches the state through Lost and not OnFrame.
      if (c.frame.Size() == 0) {
        d.state.Lost(dropped, d.out);
      } else {
        d.Feed(c.frame);
      }
      // Fatal, because the next line dereferences the end.
      ASSERT_TRUE(d.state.Ending()) << c.name << " at step " << step;
      EXPECT_EQ(d.state.Ending()->error, c.expected[step]) << c.name << " at step " << step;
      EXPECT_EQ(Frames(d.out), c.sent[step]) << c.name << " at step " << step;
      EXPECT_FALSE(d.state.IsOpen());
    }
  }
}

TEST(ConnectionState, TuneSetsTheFrameLimit) {
  struct Case {
    std::uint32_t frameMax;
    std::uint32_t limit;
  };
  // A frame-max of 0 means the broker sets no limit; the client then applies its own of 64 MiB, or
  // 67108864 bytes.
  for (const Case c : {Case{4096, 4096}, Case{0, 64u * 1024 * 1024}}) {
    Driver d;
    d.state.Begin(d.out);
    d.Feed(Start("PLAIN"));
    // Channel-max and heartbeat are offered as 0 as well, and the client's own values replace
    // them: 2047 channels and 10 seconds.
    d.Feed(Tune(0, c.frameMax, 0));
    EXPECT_EQ(d.state.FrameLimit(), c.limit) << c.frameMax;
    EXPECT_EQ(d.state.Tuned().heartbeat, 10);
    EXPECT_EQ(d.state.Tuned().channelMax, 2047);
  }
}

// Once open: the connection's own methods, faults told to the broker with their code, and what
// is discarded once the client's close is out.
TEST(ConnectionState, ConnectionMethodsWhenOpen) {
  struct Case {
    const char* name;
    bool closing;  // the client's close is out
    Bytes frame;
    // kDone says the state dealt with the frame or discarded it; kChannel says the caller has to
    // hand it to its channel.
    Route route;
    std::optional<Error> error;  // the connection's end, if it ends
    Sent sent;
    bool blocked = false;
  };
  // A fault found here is answered with connection.close and its code, the broker's own close with
  // close-ok. Once the client's close is out, a channel's frame no longer gets kChannel and a
  // blocked notice no longer sets the flag.
  const Case cases[] = {
      {"blocked", false, kBlocked, Route::kDone, {}, {}, true},
      {"a channel's frame", false, Frame(1, Method(20, 41), 1), Route::kChannel, {}, {}},
      {"broker close", false, Close(320, "CONNECTION_FORCED - r"), Route::kDone,
       AmqpError(320, "CONNECTION_FORCED - r"), Sent{"10.51"}},
      {"heartbeat on a channel", false, Frame(8, Bytes{}, 1), Route::kDone,
       AmqpError(501, "heartbeat frame on a channel"), Sent{"10.50 501"}},
      {"content on channel 0", false, Frame(3, Bytes{}.Add("x")), Route::kDone,
       AmqpError(505, "content frame on channel 0"), Sent{"10.50 505"}},
      {"channel method on channel 0", false, Frame(1, Method(20, 41)), Route::kDone,
       AmqpError(503, "unexpected method on channel 0"), Sent{"10.50 503"}},
      {"close-ok unasked", false, kCloseOk, Route::kDone,
       AmqpError(505, "unexpected connection.close-ok"), Sent{"10.50 505"}},
      {"unreadable method", false, Frame(1, Method(10, 50).Add({1})), Route::kDone,
       AmqpError(501, "a length runs past the end of the frame"), Sent{"10.50 501"}},
      // Closing: everything but close and close-ok is discarded.
      {"closing: a channel's frame", true, Frame(1, Method(20, 41), 1), Route::kDone, {}, {}},
      {"closing: blocked", true, kBlocked, Route::kDone, {}, {}, false},
      {"closing: channel method on channel 0",
       true,
       Frame(1, Method(20, 41)),
       Route::kDone,
       {},
       {}},
      {"closing: broker close", true, Close(320, "CONNECTION_FORCED - r"), Route::kDone,
       AmqpError(320, "CONNECTION_FORCED - r"), Sent{"10.51"}},
      // Our close already told the broker; no second close.
      {"closing: heartbeat on a channel", true, Frame(8, Bytes{}, 1), Route::kDone,
       AmqpError(501, "heartbeat frame on a channel"), Sent{}},
  };
  for (const Case& c : cases) {
    Driver d;
    d.Open(c.closing);
    EXPECT_EQ(d.Feed(c.frame), c.route) << c.name;
    EXPECT_EQ(Frames(d.out), c.sent) << c.name;
    EXPECT_EQ(d.state.IsBlocked(), c.blocked) << c.name;
    if (c.error) {
      ASSERT_TRUE(d.state.Ending()) << c.name;
      EXPECT_EQ(d.state.Ending()->error, c.error) << c.name;
      // The client's own close or close-ok goes out before the socket closes.
      EXPECT_EQ(d.state.Ending()->graceful, !c.sent.empty()) << c.name;
    } else {
      EXPECT_FALSE(d.state.Ending()) << c.name;
    }
  }
}

TEST(ConnectionState, LossesAndFaultsFromOutside) {
  struct Case {
    const char* name;
    bool closing;
    bool lost;  // else a channel's fault
    Error cause;
    std::optional<Error> error;
    Sent sent;
  };
  const Error reset = LocalError("read from the broker failed: Connection reset by peer");
  const Error badFrame = AmqpError(501, "frame does not end with 0xCE");
  const Error contentFault = AmqpError(505, "unexpected content header");
  // Lost tells the two causes apart: a failed read sends nothing, while a frame that cannot be
  // parsed still produces a close with 501. After our own close a lost link is an expected end, so
  // it leaves no error.
  const Case cases[] = {
      {"link lost", false, true, reset, reset, {}},
      {"unparsable frame", false, true, badFrame, badFrame, {"10.50 501"}},
      {"link lost after our close", true, true, reset, std::nullopt, {}},
      {"a channel's protocol fault", false, false, contentFault, contentFault, {"10.50 505"}},
  };
  for (const Case& c : cases) {
    Driver d;
    d.Open(c.closing);
    // Lost stands for the end of the byte stream, Fail for a fault that a channel found in a frame
    // routed to it.
    if (c.lost) {
      d.state.Lost(c.cause, d.out);
    } else {
      d.state.Fail(c.cause, d.out);
    }
    ASSERT_TRUE(d.state.Ending()) << c.name;
    EXPECT_EQ(d.state.Ending()->error, c.error) << c.name;
    EXPECT_EQ(Frames(d.out), c.sent) << c.name;
  }
}

// Heartbeat 3 s (what the test broker offers): a tick every 1.5 s sends a heartbeat when nothing
// went out for more than 0.5 s; the broker is overdue 4.5 s after its last bytes.
TEST(ConnectionState, HeartbeatDeadlines) {
  enum Kind : std::uint8_t { kTick, kSent, kReceived };
  // Only a tick uses `sent` and `next`; the other kinds just move one of the two clocks. A tick
  // that ends the connection leaves `next` at its default, since it is not compared then.
  struct Step {
    Kind kind;
    std::chrono::milliseconds at;  // after the connection opened
    Sent sent = {};
    std::chrono::milliseconds next = {};  // when to call again, after a tick
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<Error> error;
  };
  // The time to call again is the earlier of tick + 1500 ms and last bytes + 4500 ms. A tick at
  // 4000 ms would give 5500, but with nothing received since 0 the deadline at 4500 wins. Bytes at
  // 4000 ms move that deadline to 8500, so a tick at 4500 gives 6000. Both bounds are exact: 300
  // ms and 400 ms after a send no heartbeat is due, and the broker is overdue at 4500 ms but not
  // at 4499.
  const Case cases[] = {
      {"idle: a heartbeat every half interval",
       {{kTick, 0ms, {}, 1500ms},
        {kTick, 1500ms, {"heartbeat"}, 3000ms},
        {kReceived, 2000ms},
        {kTick, 3000ms, {"heartbeat"}, 4500ms}},
       {}},
      {"something sent lately: no heartbeat",
       {{kSent, 1200ms}, {kTick, 1500ms, {}, 3000ms}, {kSent, 2600ms}, {kTick, 3000ms, {}, 4500ms}},
       {}},
      {"late tick: the next comes a half interval after it",
       {{kReceived, 2000ms}, {kTick, 2000ms, {"heartbeat"}, 3500ms}},
       {}},
      {"the broker's deadline comes before the next tick",
       {{kTick, 4000ms, {"heartbeat"}, 4500ms}},
       {}},
      {"broker silent: overdue",
       {{kTick, 4499ms, {"heartbeat"}, 4500ms}, {kTick, 4500ms}},
       LocalError("no frame from the broker within 4500 ms: heartbeat missed")},
      {"bytes from the broker move its deadline",
       {{kReceived, 4000ms}, {kTick, 4500ms, {"heartbeat"}, 6000ms}, {kTick, 8500ms}},
       LocalError("no frame from the broker within 4500 ms: heartbeat missed")},
  };
  for (const Case& c : cases) {
    Driver d;
    d.Open();
    for (const Step& s : c.steps) {
      const TimePoint at = kT0 + s.at;
      if (s.kind == kSent) {
        d.state.Sent(at);
      } else if (s.kind == kReceived) {
        d.state.Received(at);
      } else {
        const TimePoint next = d.state.OnTime(at, d.out);
        EXPECT_EQ(Frames(d.out), s.sent) << c.name << " at " << s.at.count();
        // Once the connection has ended there is no next call to schedule, so the returned time is
        // left unchecked.
        if (!d.state.Ending()) {
          EXPECT_EQ(next - kT0, s.next) << c.name << " at " << s.at.count();
        }
      }
    }
    if (c.error) {
      ASSERT_TRUE(d.state.Ending()) << c.name;
      EXPECT_EQ(d.state.Ending()->error, c.error) << c.name;
      EXPECT_FALSE(d.state.Ending()->graceful) << c.name;
    } else {
      EXPECT_FALSE(d.state.Ending()) << c.name;
    }
  }
}

TEST(ConnectionState, HeartbeatsOnChannelZeroAreCounted) {
  Driver d;
  d.Open();
  // Type 8 with an empty payload on channel 0 is the valid form; the same frame on channel 1 is a
  // fault in ConnectionMethodsWhenOpen.
  d.Feed(Frame(8, Bytes{}));
  d.Feed(Frame(8, Bytes{}));
  EXPECT_EQ(d.state.HeartbeatsReceived(), 2u);
  EXPECT_FALSE(d.state.Ending());
}

// Close waits for close-ok only so long, and not at all while the broker blocks the connection
// (it reads nothing then). Either way the end is clean for the channels; Close learns why.
TEST(ConnectionState, CloseIsBounded) {
  const Error unanswered = LocalError("no connection.close-ok from the broker within 3000 ms");
  const Error blocked = LocalError(
      "the broker blocks the connection: closed without waiting for connection.close-ok");
  struct Case {
    const char* name;
    std::vector<Bytes> before;
    std::chrono::milliseconds waited;  // a tick this long after the close; 0: none
    std::optional<Error> closeResult;  // none: the connection has not ended
  };
  // The bound is inclusive: 2999 ms is still waiting, 3000 ms is the end. A blocked connection
  // ends inside BeginClose, without a tick, and an unblock before the close restores the normal
  // wait.
  const Case cases[] = {
      {"within the bound", {}, 2999ms, std::nullopt},
      {"past the bound", {}, 3000ms, unanswered},
      {"blocked", {kBlocked}, 0ms, blocked},
      {"blocked, then unblocked", {kBlocked, kUnblocked}, 2999ms, std::nullopt},
  };
  for (const Case& c : cases) {
    Driver d;
    d.Open();
    for (const Bytes& frame : c.before)
      d.Feed(frame);
    // Closing a second after the opening shows that the bound counts from the close. Received
    // moves the heartbeat deadline to 5500 ms after kT0, past the last tick at 4000, so only the
    // close bound can end the connection here.
    d.now = kT0 + 1000ms;
    d.state.Received(d.now);
    // Even when blocked, the call itself reports no error and still queues the close; the reason
    // is found in closeResult.
    EXPECT_FALSE(d.state.BeginClose(d.now, d.out)) << c.name;
    EXPECT_EQ(Frames(d.out), (Sent{"10.50 200"})) << c.name;
    if (c.waited > 0ms) {
      const TimePoint next = d.state.OnTime(d.now + c.waited, d.out);
      if (!d.state.Ending()) {
        // The close bound must cut the wait short: after the tick at 2999 ms a plain half interval
        // would only come back at 4499.
        EXPECT_LE(next, d.now + 3000ms) << c.name;
      }
    }
    if (c.closeResult) {
      ASSERT_TRUE(d.state.Ending()) << c.name;
      EXPECT_EQ(d.state.Ending()->error, std::nullopt) << c.name;
      EXPECT_EQ(d.state.Ending()->closeResult, c.closeResult) << c.name;
      EXPECT_FALSE(d.state.Ending()->graceful) << c.name;
    } else {
      EXPECT_FALSE(d.state.Ending()) << c.name;
    }
  }
}

}  // namespace
}  // namespace telquist::amqp
