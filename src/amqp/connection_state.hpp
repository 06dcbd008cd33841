#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "amqp/error.hpp"
#include "amqp/frame.hpp"
#include "amqp/methods.hpp"

namespace telquist::amqp {

inline constexpr std::string_view kClientProduct = "telquist-amqp";
inline constexpr std::string_view kClientVersion = "1.0.0";

// The values agreed in Tune / Tune-Ok.
struct Tuning {
  std::uint16_t channelMax = 0;
  std::uint32_t frameMax = 0;
  std::uint16_t heartbeat = 0;  // seconds
};

// A frame or method that cannot be read: a frame error (501).
Error FrameFault(DecodeFault fault);

// Who logs in where.
struct Login {
  std::string username;
  std::string password;
  std::string vhost;
};

// How a connection ended, for its owner to act on.
struct ConnectionEnding {
  // What the channels and WaitClosed learn: none after a clean close.
  std::optional<Error> error;
  // What Close returns; differs from `error` only when the close-ok never came.
  std::optional<Error> closeResult;
  // The reader has stopped: send what is queued (a close or close-ok) and end TLS with close_notify
  // before the socket closes, within a short bound. Otherwise the socket is dropped at once, after
  // at most what the socket takes without waiting.
  bool graceful = false;
};

// What a frame from the broker is for.
enum class Route : std::uint8_t {
  kDone,     // the connection's own: handled here (or discarded)
  kChannel,  // a channel's frame, for that channel to handle
};

// One AMQP connection's protocol without I/O: the opening handshake (protocol header, start /
// start-ok with PLAIN, tune / tune-ok, open / open-ok), the connection methods, heartbeat
// deadlines and the close handshake. Frames and the clock come in as values; bytes to send are
// appended to `out`; the end, once reached, is Ending().
class ConnectionState {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // How long Close waits for close-ok before the socket is dropped.
  static constexpr auto kDefaultCloseTimeout = std::chrono::seconds(3);
  // Frames may be this large before Tune.
  static constexpr std::uint32_t kUntunedFrameLimit = 128 * 1024;

  explicit ConnectionState(Login login, Clock::duration closeTimeout = kDefaultCloseTimeout)
      : login_(std::move(login)), closeTimeout_(closeTimeout) {}

  // The protocol header, the first bytes a client sends.
  void Begin(std::string& out);

  // One frame from the broker; `now` is when it arrived.
  Route OnFrame(const FrameView& frame, TimePoint now, std::string& out);
  // Reading ended with `error` (the socket closed or failed, or a frame could not be parsed).
  void Lost(Error error, std::string& out);
  // A protocol fault found outside (a channel's frame broke the protocol): told to the broker with
  // its code (501, 503, 505) before the socket goes.
  void Fail(Error error, std::string& out);
  // Sending failed: the link is gone.
  void SendFailed(Error error);
  // The owner ended the connection for a reason of its own; the socket is dropped.
  void Drop(Error error);

  // connection.close 200 "kthxbai" appended to `out` (once); close-ok is awaited until
  // `closeTimeout` after `now`, or not at all while the broker blocks the connection (it reads
  // nothing then). An error when the connection has already ended.
  std::optional<Error> BeginClose(TimePoint now, std::string& out);

  // Bytes went to or came from the socket at `now`.
  void Sent(TimePoint now) { lastSent_ = now; }
  void Received(TimePoint now) { lastReceived_ = now; }
  // Runs the clocks once the connection is open: a heartbeat appended to `out` when one is due; the
  // end when the broker is overdue or close-ok did not come in time. Returns when to call again.
  TimePoint OnTime(TimePoint now, std::string& out);

  bool IsOpen() const noexcept { return phase_ == Phase::kOpen; }
  bool IsClosing() const noexcept { return closing_; }
  bool IsBlocked() const noexcept { return blocked_; }
  const std::optional<ConnectionEnding>& Ending() const noexcept { return ending_; }
  const Tuning& Tuned() const noexcept { return tuning_; }
  // The largest frame the broker may send now.
  std::uint32_t FrameLimit() const noexcept { return frameLimit_; }
  std::uint64_t HeartbeatsSent() const noexcept { return heartbeatsSent_; }
  std::uint64_t HeartbeatsReceived() const noexcept { return heartbeatsReceived_; }

 private:
  enum class Phase : std::uint8_t { kHeader, kStart, kTune, kOpenOk, kOpen, kEnded };

  Route onHandshakeFrame(const FrameView& frame, TimePoint now, std::string& out);
  Route onOpenFrame(const FrameView& frame, std::string& out);
  void onStart(const ConnectionStart& start, std::string& out);
  void onTune(const ConnectionTune& tune, std::string& out);
  // The error a failure of the current handshake step stands for.
  Error handshakeError(Error cause) const;
  void end(std::optional<Error> error, bool graceful);
  // Our close went unanswered: a clean end for the channels, `why` for Close.
  void endUnanswered(Error why);

  Login login_;
  Clock::duration closeTimeout_;
  Phase phase_ = Phase::kHeader;
  Tuning tuning_;
  std::uint32_t frameLimit_ = kUntunedFrameLimit;
  bool blocked_ = false;
  bool closing_ = false;
  std::optional<ConnectionEnding> ending_;

  TimePoint lastSent_{};
  TimePoint lastReceived_{};
  TimePoint nextBeat_{};
  TimePoint closeDeadline_{};
  std::uint64_t heartbeatsSent_ = 0;
  std::uint64_t heartbeatsReceived_ = 0;
};

}  // namespace telquist::amqp
