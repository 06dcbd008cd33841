#include "component/rabbitmqbroker/publisher_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace telquist::rabbitmqbroker {
namespace {

// The consumer channel of a request: settles nothing, and is lost when the test says so.
class RequestChannel final : public Acknowledger {
 public:
  std::optional<core::Error> Ack(std::uint64_t, bool) override { return std::nullopt; }
  std::optional<core::Error> Nack(std::uint64_t, bool, bool) override { return std::nullopt; }
  bool Lost() const override { return lost; }

  bool lost = false;
};

OutgoingMessagePtr Status(const std::string& name) {
  return NewOutgoingMessage("device_status", "site.device_status", nullptr, name);
}

OutgoingMessagePtr Answer(const std::string& name, std::shared_ptr<RequestChannel> channel) {
  auto request = std::make_shared<BrokerDelivery>();
  request->acknowledger = std::move(channel);
  return NewOutgoingMessage("fullinfo", "site.fullinfo", std::move(request), name);
}

using Outcome = std::pair<Settled, std::string>;  // how, and the message's body

// Drives the state as the publisher does, one channel after another, with the sequence numbers
// a channel in confirm mode gives (1, 2, ... on each channel).
class Script {
 public:
  explicit Script(std::size_t window) : state(window) { state.BeginChannel(); }

  void Publish(const OutgoingMessagePtr& message) { state.Published(++sequence, message); }
  void Publish(const std::vector<OutgoingMessagePtr>& messages) {
    for (const auto& message : messages)
      Publish(message);
  }

  std::vector<Outcome> Confirm(std::uint64_t tag, bool ack) {
    return Settle(amqp::Confirmation{tag, ack});
  }
  // The channel's confirmations ran out: {0, false}, as a closed channel gives them.
  std::vector<Outcome> RunOut() { return Settle(amqp::Confirmation{0, false}); }

  // The link goes (the channel with it): every confirmation from now on finds both closed.
  void LoseTheLink() { channelClosed = linkLost = true; }
  // The broker closes the channel, the link stays.
  void CloseTheChannel() { channelClosed = true; }

  PublisherStep Next() const { return state.Next(channelClosed); }

  // The close notice, then the next channel: returns what it publishes first, as the state
  // says, in its order.
  std::vector<std::string> NextChannel() {
    EXPECT_TRUE(state.InFlightEmpty());
    state.CloseNoticed();
    EXPECT_EQ(Next(), PublisherStep::kNextChannel);
    state.BeginChannel();
    channelClosed = linkLost = false;
    sequence = 0;
    std::vector<std::string> first;
    while (Next() == PublisherStep::kPublishCarried) {
      OutgoingMessagePtr message = state.TakeCarried();
      first.push_back(message->Body);
      Publish(message);
    }
    return first;
  }

  PublisherState state;
  std::uint64_t sequence = 0;
  bool channelClosed = false;
  bool linkLost = false;

 private:
  std::vector<Outcome> Settle(const amqp::Confirmation& confirmation) {
    std::vector<Settlement> settled;
    state.Settle(confirmation, channelClosed, linkLost, settled);
    std::vector<Outcome> out;
    out.reserve(settled.size());
    for (const auto& settlement : settled)
      out.emplace_back(settlement.how, settlement.message->Body);
    return out;
  }
};

using Outcomes = std::vector<Outcome>;
using Names = std::vector<std::string>;

// What the publisher waits for: messages while there is room, only confirmations when the window
// is full, its close and nothing else once it has closed with messages to carry.
TEST(PublisherStateTest, TakesMessagesWhileThereIsRoomAndOnlyConfirmationsWhenFull) {
  Script script(2);
  EXPECT_EQ(script.Next(), PublisherStep::kAwaitMessageOrClose);
  script.Publish(Status("s1"));
  EXPECT_EQ(script.Next(), PublisherStep::kAwaitMessageOrConfirmation);
  script.Publish(Status("s2"));
  EXPECT_EQ(script.Next(), PublisherStep::kAwaitConfirmation);
  EXPECT_EQ(script.Confirm(1, true), (Outcomes{{Settled::kConfirmed, "s1"}}));
  EXPECT_EQ(script.Next(), PublisherStep::kAwaitMessageOrConfirmation);
  EXPECT_EQ(script.Confirm(2, true), (Outcomes{{Settled::kConfirmed, "s2"}}));
  EXPECT_EQ(script.Next(), PublisherStep::kAwaitMessageOrClose);

  // Closed with one in flight: its confirmation (not confirmed) is all that is awaited.
  script.Publish(Status("s3"));
  script.LoseTheLink();
  EXPECT_EQ(script.Next(), PublisherStep::kAwaitConfirmation);
  EXPECT_EQ(script.Confirm(3, false), (Outcomes{{Settled::kCarried, "s3"}}));
  EXPECT_EQ(script.Next(), PublisherStep::kAwaitClose);
  EXPECT_EQ(script.NextChannel(), Names{"s3"});
}

// Each confirmation settles the oldest message when it is that message's, and nothing else: a
// broker's refusal on a live link is final, never carried, whether or not it closed the channel.
TEST(PublisherStateTest, SettlesTheOldestByItsOwnConfirmationAndARefusalIsFinal) {
  Script script(4);
  script.Publish({Status("s1"), Status("s2"), Status("s3")});
  EXPECT_EQ(script.Confirm(2, true), Outcomes{}) << "not the oldest's";
  EXPECT_EQ(script.Confirm(1, false), (Outcomes{{Settled::kRefused, "s1"}}));
  EXPECT_EQ(script.Confirm(2, true), (Outcomes{{Settled::kConfirmed, "s2"}}));
  EXPECT_EQ(script.RunOut(), Outcomes{}) << "an open channel's confirmations do not run out";

  // A missing exchange: the broker closes the channel, the link stays.
  script.CloseTheChannel();
  EXPECT_EQ(script.Confirm(3, false), (Outcomes{{Settled::kRefused, "s3"}}));
  EXPECT_EQ(script.Next(), PublisherStep::kAwaitMessageOrClose);
  EXPECT_EQ(script.NextChannel(), Names{});
}

// An answer among statuses is settled by its own confirmation: refused or confirmed while its
// neighbours are confirmed.
TEST(PublisherStateTest, AnAnswerInTheWindowIsSettledByItsOwnConfirmation) {
  auto request = std::make_shared<RequestChannel>();
  Script script(8);
  script.Publish({Status("s1"), Answer("a1", request), Status("s2"), Answer("a2", request)});
  EXPECT_EQ(script.Confirm(1, true), (Outcomes{{Settled::kConfirmed, "s1"}}));
  EXPECT_EQ(script.Confirm(2, false), (Outcomes{{Settled::kRefused, "a1"}}));
  EXPECT_EQ(script.Confirm(3, true), (Outcomes{{Settled::kConfirmed, "s2"}}));
  EXPECT_EQ(script.Confirm(4, true), (Outcomes{{Settled::kConfirmed, "a2"}}));
}

// A link cut with a full window: every status goes again, first and in its order, on the next
// channel, whether its not-confirmed came one by one or as the end of the channel's
// confirmations; then the message taken after the close, which never left.
TEST(PublisherStateTest, ALinkCutCarriesTheUnconfirmedStatusesInOrderThenTheOneTakenAfter) {
  Script script(50);
  Names all;
  for (int i = 0; i < 50; ++i) {
    all.push_back("s" + std::to_string(i));
    script.Publish(Status(all.back()));
  }
  EXPECT_EQ(script.Next(), PublisherStep::kAwaitConfirmation);
  script.LoseTheLink();
  EXPECT_EQ(script.Confirm(1, false), (Outcomes{{Settled::kCarried, "s0"}}));
  const Outcomes rest = script.RunOut();
  ASSERT_EQ(rest.size(), 49U);
  for (const auto& [how, body] : rest)
    EXPECT_EQ(how, Settled::kCarried) << body;

  EXPECT_TRUE(script.state.PublishFailed(Status("taken after"), true));
  EXPECT_EQ(script.Next(), PublisherStep::kAwaitClose);
  EXPECT_EQ(script.NextChannel(), all);
  EXPECT_EQ(script.Next(), PublisherStep::kAwaitConfirmation);
  EXPECT_EQ(script.Confirm(1, true), (Outcomes{{Settled::kConfirmed, "s0"}}));
  ASSERT_EQ(script.Next(), PublisherStep::kPublishCarried);
  EXPECT_EQ(script.state.TakeCarried()->Body, "taken after");
}

// A message that could not be published is carried only when its channel had closed and it is a
// status; otherwise it is lost (an answer's request comes again and is answered anew).
TEST(PublisherStateTest, AFailedPublishIsCarriedOnlyForAStatusOnAClosedChannel) {
  auto request = std::make_shared<RequestChannel>();
  Script script(4);
  EXPECT_FALSE(script.state.PublishFailed(Status("refused before sending"), false));
  EXPECT_FALSE(script.state.PublishFailed(Answer("answer", request), true));
  EXPECT_EQ(script.state.CarriedCount(), 0U);
  EXPECT_TRUE(script.state.PublishFailed(Status("status"), true));
  EXPECT_EQ(script.state.CarriedCount(), 1U);
}

// An answer whose request's channel has closed is not published: its request is delivered again
// and answered anew.
TEST(PublisherStateTest, AnAnswerWhoseRequestIsLostIsDropped) {
  auto request = std::make_shared<RequestChannel>();
  EXPECT_TRUE(PublisherState::Publishable(*Status("s")));
  EXPECT_TRUE(PublisherState::Publishable(*Answer("a", request)));
  EXPECT_TRUE(PublisherState::Publishable(*Answer("made by hand", nullptr)));
  request->lost = true;
  EXPECT_FALSE(PublisherState::Publishable(*Answer("a", request)));
}

// The link goes between two confirmations: the message confirmed before stays confirmed, the rest
// goes again on the next channel in its order, and the next channel starts counting anew.
TEST(PublisherStateTest, ACloseBetweenTwoConfirmations) {
  Script script(3);
  script.Publish({Status("s1"), Status("s2"), Status("s3")});
  EXPECT_EQ(script.Confirm(1, true), (Outcomes{{Settled::kConfirmed, "s1"}}));
  script.LoseTheLink();
  EXPECT_EQ(script.Next(), PublisherStep::kAwaitConfirmation) << "closed: nothing more is taken";
  EXPECT_EQ(script.Confirm(2, false), (Outcomes{{Settled::kCarried, "s2"}}));
  EXPECT_EQ(script.RunOut(), (Outcomes{{Settled::kCarried, "s3"}}));
  EXPECT_EQ(script.NextChannel(), (Names{"s2", "s3"}));

  // The second channel: s2 is its 1, s3 its 2; the link goes again after s2 is confirmed.
  EXPECT_EQ(script.Confirm(1, true), (Outcomes{{Settled::kConfirmed, "s2"}}));
  script.LoseTheLink();
  EXPECT_EQ(script.RunOut(), (Outcomes{{Settled::kCarried, "s3"}}));
  EXPECT_EQ(script.NextChannel(), Names{"s3"});
}

// A full window of carried messages with more carried behind it: a nack in the middle is the
// broker's refusal, final; the carried ones fill each place it frees, before anything new is
// taken. When the link then goes, what this channel leaves unconfirmed goes before what it had
// not published yet, each in its order.
TEST(PublisherStateTest, ANackInTheMiddleOfAFullWindowWithCarriedMessagesWaiting) {
  Script script(3);
  script.Publish({Status("c1"), Status("c2"), Status("c3")});
  script.LoseTheLink();
  script.RunOut();
  EXPECT_TRUE(script.state.PublishFailed(Status("c4"), true));
  EXPECT_TRUE(script.state.PublishFailed(Status("c5"), true));
  EXPECT_TRUE(script.state.PublishFailed(Status("c6"), true));

  // Only as many as the window holds: c4, c5, c6 wait.
  EXPECT_EQ(script.NextChannel(), (Names{"c1", "c2", "c3"}));
  EXPECT_EQ(script.Next(), PublisherStep::kAwaitConfirmation);
  EXPECT_EQ(script.Confirm(1, true), (Outcomes{{Settled::kConfirmed, "c1"}}));
  EXPECT_EQ(script.Next(), PublisherStep::kPublishCarried);
  script.Publish(script.state.TakeCarried());  // c4
  EXPECT_EQ(script.Next(), PublisherStep::kAwaitConfirmation);
  EXPECT_EQ(script.Confirm(2, false), (Outcomes{{Settled::kRefused, "c2"}}));
  EXPECT_EQ(script.Next(), PublisherStep::kPublishCarried);
  script.Publish(script.state.TakeCarried());  // c5
  EXPECT_EQ(script.Next(), PublisherStep::kAwaitConfirmation) << "c6 waits, nothing new is taken";

  script.LoseTheLink();
  EXPECT_EQ(script.Confirm(3, false), (Outcomes{{Settled::kCarried, "c3"}}));
  EXPECT_EQ(script.RunOut(), (Outcomes{{Settled::kCarried, "c4"}, {Settled::kCarried, "c5"}}));
  EXPECT_EQ(script.Next(), PublisherStep::kAwaitClose);
  EXPECT_EQ(script.NextChannel(), (Names{"c3", "c4", "c5"}));
  EXPECT_EQ(script.Confirm(1, true), (Outcomes{{Settled::kConfirmed, "c3"}}));
  ASSERT_EQ(script.Next(), PublisherStep::kPublishCarried);
  EXPECT_EQ(script.state.TakeCarried()->Body, "c6");
}

// An answer whose request was lost while it sat in the window: the link then goes, and the
// statuses around it go again in their order; the answer does not (its request comes again and
// is answered anew), and is settled as unconfirmed rather than refused by the broker.
TEST(PublisherStateTest, AnAnswerWhoseRequestWasLostInTheWindowIsNotCarried) {
  auto request = std::make_shared<RequestChannel>();
  Script script(4);
  script.Publish({Status("s1"), Answer("a1", request), Status("s2")});
  request->lost = true;
  script.LoseTheLink();
  EXPECT_EQ(script.Confirm(1, false), (Outcomes{{Settled::kCarried, "s1"}}));
  EXPECT_EQ(script.Confirm(2, false), (Outcomes{{Settled::kUnconfirmed, "a1"}}));
  EXPECT_EQ(script.RunOut(), (Outcomes{{Settled::kCarried, "s2"}}));
  EXPECT_EQ(script.NextChannel(), (Names{"s1", "s2"}));
}

}  // namespace
}  // namespace telquist::rabbitmqbroker
