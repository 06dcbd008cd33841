/*
 * Runs the client side of one AMQP connection as a state machine that touches no socket. Begin
 * must come first; after it OnFrame picks a handler by phase_, and replies are appended to the
 * caller's buffer, in the order the broker must see them. The owner reports socket activity
 * through Sent and Received, whose times OnTime compares with the heartbeat and close deadlines.
 * An ending is recorded through end or endUnanswered, which set phase_ to kEnded and fill ending_
 * for the owner to act on.
 */
#include "amqp/connection_state.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include "amqp/channel_state.hpp"
#include "amqp/field_table.hpp"

namespace telquist::amqp {
namespace {

// The length is explicit because the literal holds NUL bytes: without it the view would stop after
// the four letters.
constexpr std::string_view kProtocolHeader{"AMQP\x00\x00\x09\x01", 8};
// Frames may be this large when the broker sets no frame-max.
constexpr std::uint32_t kUnlimitedFrameLimit = 64 * 1024 * 1024;
constexpr std::uint16_t kDefaultChannelMax = 2047;
// Used when the broker proposes 0, and otherwise the upper bound on what it proposes.
constexpr std::uint16_t kHeartbeatSeconds = 10;

FieldTable ClientProperties() {
  // Announcing connection.blocked asks the broker to send the blocked and unblocked methods that
  // onOpenFrame turns into blocked_.
  FieldTable capabilities{{"connection.blocked", true}, {"consumer_cancel_notify", true}};
  return FieldTable{{"product", std::string(kClientProduct)},
                    {"version", std::string(kClientVersion)},
                    {"capabilities", std::move(capabilities)}};
}

// Compares whole space-separated names, since a substring search would find PLAIN inside AMQPLAIN.
// For "AMQPLAIN PLAIN" the first name fails, nine characters are removed, and the second matches.
bool OffersPlain(std::string_view mechanisms) {
  while (!mechanisms.empty()) {
    const std::size_t space = mechanisms.find(' ');
    // For the last name space is npos, so substr takes all that is left.
    if (mechanisms.substr(0, space) == "PLAIN") return true;
    if (space == std::string_view::npos) break;
    mechanisms.remove_prefix(space + 1);
  }
  return false;
}

std::string Milliseconds(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// The kFrameError code matters beyond the text: handshakeError passes it through unchanged, and
// Fail reports it to the broker.
Error FrameFault(DecodeFault fault) {
  return AmqpError(kFrameError, DescribeFault(fault));
}

void ConnectionState::Begin(std::string& out) {
  out.append(kProtocolHeader);
  phase_ = Phase::kStart;
}

// Only an open connection can return kChannel. Frames that come before Begin or after the end are
// dropped without a reply.
Route ConnectionState::OnFrame(const FrameView& frame, TimePoint now, std::string& out) {
  switch (phase_) {
    case Phase::kStart:
    case Phase::kTune:
    case Phase::kOpenOk:
      return onHandshakeFrame(frame, now, out);
    case Phase::kOpen:
      return onOpenFrame(frame, out);
    case Phase::kHeader:
    case Phase::kEnded:
      break;
  }
  return Route::kDone;
}

// From Start-Ok until Tune, a broker that drops the link (or answers anything else) has refused
// the login; from Open until Open-Ok, the virtual host. A frame that cannot be read stays a frame
// error.
Error ConnectionState::handshakeError(Error cause) const {
  // Must run before end() changes phase_, as the phase selects the error. While waiting for Start
  // the cause is returned as it came.
  if (cause.code == kFrameError) return cause;
  if (phase_ == Phase::kTune) return AmqpError(kAccessRefused, "username or password not allowed");
  if (phase_ == Phase::kOpenOk) return AmqpError(kAccessRefused, "no access to this vhost");
  return cause;
}

Route ConnectionState::onHandshakeFrame(const FrameView& frame, TimePoint now, std::string& out) {
  // A heartbeat is tolerated between handshake steps and does not advance the phase.
  if (frame.type == kFrameHeartbeat && frame.channel == 0) return Route::kDone;
  if (frame.type != kFrameMethod || frame.channel != 0) {
    end(handshakeError(AmqpError(kUnexpectedFrame, "unexpected frame during the handshake")),
        false);
    return Route::kDone;
  }
  IncomingMethod method;
  const MethodDecode decode = DecodeMethod(frame.payload, method);
  if (decode.fault != DecodeFault::kNone) {
    end(FrameFault(decode.fault), false);
    return Route::kDone;
  }

  if (phase_ == Phase::kStart) {
    if (const auto* start = std::get_if<ConnectionStart>(&method)) {
      onStart(*start, out);
    } else {
      end(AmqpError(kCommandInvalid, "expected connection.start"), false);
    }
  } else if (phase_ == Phase::kTune) {
    if (const auto* tune = std::get_if<ConnectionTune>(&method)) {
      onTune(*tune, out);
    } else {
      // The empty Error is only a placeholder: in this phase handshakeError replaces it with the
      // refused login.
      end(handshakeError(Error{}), false);
    }
  } else if (std::holds_alternative<ConnectionOpenOk>(method)) {
    phase_ = Phase::kOpen;
    // Both clocks start here, so the silence allowed by OnTime is counted from Open-Ok and not
    // from a zero time point.
    lastReceived_ = now;
    nextBeat_ = now + std::chrono::milliseconds(tuning_.heartbeat * 500);
  } else {
    // A refused virtual host comes as connection.close: answered before the socket goes.
    if (std::holds_alternative<ConnectionClose>(method))
      (void)AppendMethod(out, 0, ConnectionCloseOk{});
    end(handshakeError(Error{}), false);
  }
  return Route::kDone;
}

void ConnectionState::onStart(const ConnectionStart& start, std::string& out) {
  if (!OffersPlain(start.mechanisms)) {
    end(Error{kAccessRefused, "SASL could not negotiate a shared mechanism"}, false);
    return;
  }
  // PLAIN takes an empty authorization identity, a NUL, the username, a NUL and the password.
  // "user" with "pass" makes 10 bytes, hence the 2 added to the reserve.
  std::string response;
  response.reserve(login_.username.size() + login_.password.size() + 2);
  response += '\0';
  response += login_.username;
  response += '\0';
  response += login_.password;
  const ConnectionStartOk startOk{ClientProperties(), "PLAIN", std::move(response), "en_US"};
  // Set before encoding, so that a failure's end() has the last word on phase_.
  phase_ = Phase::kTune;
  if (auto error = AppendMethod(out, 0, startOk)) end(std::move(*error), false);
}

void ConnectionState::onTune(const ConnectionTune& tune, std::string& out) {
  // Zero means the broker sets no limit, so the client names its own; any other value is accepted
  // as it is.
  tuning_.channelMax = tune.channelMax == 0 ? kDefaultChannelMax : tune.channelMax;
  tuning_.frameMax = tune.frameMax;
  // A proposal of 5 gives 5, while 60 and 0 both give 10.
  tuning_.heartbeat = tune.heartbeat != 0 && tune.heartbeat < kHeartbeatSeconds ? tune.heartbeat
                                                                                : kHeartbeatSeconds;
  phase_ = Phase::kOpenOk;
  (void)AppendMethod(out, 0,
                     ConnectionTuneOk{tuning_.channelMax, tuning_.frameMax, tuning_.heartbeat});
  // Open follows Tune-Ok at once because the broker sends no reply to Tune-Ok.
  if (auto error = AppendMethod(out, 0, ConnectionOpen{login_.vhost})) {
    end(std::move(*error), false);
    return;
  }
  // From here the negotiated size replaces kUntunedFrameLimit for incoming frames.
  // tuning_.frameMax itself stays 0 when there is no limit.
  frameLimit_ = tuning_.frameMax == 0 ? kUnlimitedFrameLimit : tuning_.frameMax;
}

Route ConnectionState::onOpenFrame(const FrameView& frame, std::string& out) {
  if (frame.type == kFrameHeartbeat) {
    // AMQP 0-9-1 4.2.7: a heartbeat on any other channel is a frame error.
    if (frame.channel != 0) {
      Fail(AmqpError(kFrameError, "heartbeat frame on a channel"), out);
    } else {
      ++heartbeatsReceived_;
    }
    return Route::kDone;
  }
  if (frame.channel != 0) {
    // AMQP 0-9-1 2.2.4: once close is sent, everything but close and close-ok is discarded.
    return closing_ ? Route::kDone : Route::kChannel;
  }
  if (frame.type != kFrameMethod) {
    Fail(AmqpError(kUnexpectedFrame, "content frame on channel 0"), out);
    return Route::kDone;
  }
  IncomingMethod method;
  const MethodDecode decode = DecodeMethod(frame.payload, method);
  if (decode.fault != DecodeFault::kNone) {
    Fail(FrameFault(decode.fault), out);
    return Route::kDone;
  }
  // Tested before closing_, so a broker close that crosses ours is still answered and its code
  // becomes the error. The graceful end lets the queued close-ok go out first.
  if (const auto* close = std::get_if<ConnectionClose>(&method)) {
    (void)AppendMethod(out, 0, ConnectionCloseOk{});
    end(AmqpError(close->replyCode, close->replyText), true);
  } else if (std::holds_alternative<ConnectionCloseOk>(method)) {
    if (closing_) {
      end(std::nullopt, true);
    } else {
      Fail(AmqpError(kUnexpectedFrame, "unexpected connection.close-ok"), out);
    }
  } else if (closing_) {
    // Discarded, as above.
  } else if (std::holds_alternative<ConnectionBlocked>(method)) {
    // BeginClose reads this to decide whether waiting for close-ok makes sense.
    blocked_ = true;
  } else if (std::holds_alternative<ConnectionUnblocked>(method)) {
    blocked_ = false;
  } else {
    Fail(AmqpError(kCommandInvalid, "unexpected method on channel 0"), out);
  }
  return Route::kDone;
}

void ConnectionState::Lost(Error error, std::string& out) {
  if (phase_ == Phase::kEnded) return;
  if (phase_ != Phase::kOpen) {
    end(handshakeError(std::move(error)), false);
  } else if (closing_) {
    // The broker closing the socket right after our close is a clean end.
    end(std::nullopt, false);
  } else {
    // Fail sorts the causes: an unreadable frame is still reported to the broker, while a plain
    // transport error just ends the connection.
    Fail(std::move(error), out);
  }
}

void ConnectionState::Fail(Error error, std::string& out) {
  // The first ending stands; later failures must not overwrite what the owner may already have
  // read.
  if (phase_ == Phase::kEnded) return;
  // A protocol fault the client found is told to the broker with its code; a transport failure
  // has no code to tell. After our own close, the broker has been told already.
  const bool tell = (error.code == kFrameError || error.code == kCommandInvalid ||
                     error.code == kUnexpectedFrame) &&
                    phase_ == Phase::kOpen && !closing_;
  if (tell) {
    // The reply text travels as a short string, whose length is a single byte, so it is cut to
    // 255.
    const std::string reason = error.text.substr(0, 255);
    (void)AppendMethod(out, 0,
                       ConnectionClose{static_cast<std::uint16_t>(error.code), reason, 0, 0});
  }
  // The end is graceful exactly when a close was queued, since only then is there something to
  // flush.
  end(std::move(error), tell);
}

// Takes no output buffer because nothing more can be sent. During the handshake the failure may
// stand for a refused login or virtual host.
void ConnectionState::SendFailed(Error error) {
  if (phase_ == Phase::kEnded) return;
  end(phase_ == Phase::kOpen ? std::move(error) : handshakeError(std::move(error)), false);
}

void ConnectionState::Drop(Error error) {
  if (phase_ != Phase::kEnded) end(std::move(error), false);
}

std::optional<Error> ConnectionState::BeginClose(TimePoint now, std::string& out) {
  if (phase_ != Phase::kOpen) return AmqpError(kChannelError, "connection is closed");
  // A repeated call queues no second close and leaves the first deadline in place.
  if (closing_) return std::nullopt;
  closing_ = true;
  (void)AppendMethod(out, 0, ConnectionClose{kReplySuccess, "kthxbai", 0, 0});
  closeDeadline_ = now + closeTimeout_;
  // A blocked broker reads nothing, so close-ok would never come: the close goes out if the
  // socket takes it at once, and the socket is dropped.
  if (blocked_) {
    // The call itself still returns nothing; this reason reaches the owner through Ending().
    endUnanswered(
        LocalError("the broker blocks the connection: closed without waiting for "
                   "connection.close-ok"));
  }
  return std::nullopt;
}

// TimePoint::max() means there is no timer to run, either before the connection opens or after it
// ends.
ConnectionState::TimePoint ConnectionState::OnTime(TimePoint now, std::string& out) {
  if (phase_ != Phase::kOpen) return TimePoint::max();
  if (closing_ && now >= closeDeadline_) {
    endUnanswered(LocalError("no connection.close-ok from the broker within " +
                             Milliseconds(closeTimeout_) + " ms"));
    return TimePoint::max();
  }
  // Half an interval paces our beats, and one and a half bound the broker's silence. With a
  // heartbeat of 10 seconds these are 5 and 15 seconds.
  const auto half = std::chrono::milliseconds(tuning_.heartbeat * 500);
  const auto allowed = std::chrono::milliseconds(tuning_.heartbeat * 1500);
  if (now >= lastReceived_ + allowed) {
    end(LocalError("no frame from the broker within " + Milliseconds(allowed) +
                   " ms: heartbeat missed"),
        false);
    return TimePoint::max();
  }
  // With a 10 second heartbeat, the beat is skipped if bytes went out within the last 4 seconds.
  // With 1 second the threshold is negative, so each due beat is written.
  if (now >= nextBeat_) {
    // Every half interval, a heartbeat unless something else went out lately.
    if (now - lastSent_ > half - std::chrono::seconds(1)) {
      Writer writer(out);
      WriteHeartbeat(writer);
      ++heartbeatsSent_;
    }
    // Counted from now and not from the missed time, so a late call does not cause a burst of
    // beats.
    nextBeat_ = now + half;
  }
  // The earliest deadline wins, so the owner wakes in time for whichever check falls due first.
  TimePoint next = std::min(nextBeat_, lastReceived_ + allowed);
  if (closing_) next = std::min(next, closeDeadline_);
  return next;
}

// Channels and Close learn the same error here; endUnanswered is the case where they differ.
// Callers check for an earlier ending, as this overwrites it.
void ConnectionState::end(std::optional<Error> error, bool graceful) {
  phase_ = Phase::kEnded;
  ending_ = ConnectionEnding{error, error, graceful};
}

void ConnectionState::endUnanswered(Error why) {
  phase_ = Phase::kEnded;
  ending_ = ConnectionEnding{std::nullopt, std::move(why), false};
}

}  // namespace telquist::amqp
