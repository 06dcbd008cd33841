/*
 * Checks that an outgoing message settles the delivery it answers through that delivery's
 * acknowledger. The tests build a BrokerDelivery with a tag and, where needed, a recording
 * acknowledger, wrap it in a message as its origin, then call Ack and Nack and compare what was
 * recorded or returned. An empty optional stands for success throughout.
 */
#include "base/out_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace telquist::rabbitmqbroker {
namespace {

// Records every settlement and answers with a preset error.
class RecordingAcknowledger final : public Acknowledger {
 public:
  // One settlement as the acknowledger saw it. Rows are built by position, so the order of the
  // fields matters to the calls below and to the expected list.
  struct Call {
    bool ack;
    std::uint64_t tag;
    bool multiple;
    bool requeue;
    // Lets EXPECT_EQ compare whole vectors of calls, which checks their number and order as well
    // as their flags.
    friend bool operator==(const Call&, const Call&) = default;
  };

  std::optional<core::Error> Ack(std::uint64_t tag, bool multiple) override {
    // Ack has no requeue flag, so false is stored and expected rows for an ack must carry false
    // too.
    calls.push_back({true, tag, multiple, false});
    return answer;
  }
  std::optional<core::Error> Nack(std::uint64_t tag, bool multiple, bool requeue) override {
    calls.push_back({false, tag, multiple, requeue});
    return answer;
  }

  std::vector<Call> calls;
  // Empty by default, which makes both methods report success until a test sets an error.
  std::optional<core::Error> answer;
};

// Makes a delivery with just a tag and an acknowledger. The acknowledger may be null, which gives
// an origin that cannot be settled.
std::shared_ptr<const BrokerDelivery> Delivery(std::uint64_t tag,
                                               std::shared_ptr<Acknowledger> acknowledger) {
  auto delivery = std::make_shared<BrokerDelivery>();
  delivery->deliveryTag = tag;
  delivery->acknowledger = std::move(acknowledger);
  return delivery;
}

TEST(OutgoingMessage, NewSetsTheGivenFieldsOnly) {
  auto origin = Delivery(7, nullptr);
  const auto message = NewOutgoingMessage("EV_PBX_FULLINFO", "c.1.n.2.p.3.pbx.4.fullinfo", origin,
                                          R"({"devices":[]})");
  EXPECT_EQ(message->OperationCode, "EV_PBX_FULLINFO");
  EXPECT_EQ(message->RoutingKey, "c.1.n.2.p.3.pbx.4.fullinfo");
  EXPECT_EQ(message->Origin, origin);
  EXPECT_EQ(message->Body, R"({"devices":[]})");
}

TEST(OutgoingMessage, WithoutOriginNothingIsSettled) {
  const auto message = NewOutgoingMessage("EV_PBX_DEVICE_STATUS", "k", nullptr, "{}");
  // With a null origin both calls succeed without doing anything, so callers need not check for an
  // origin first.
  EXPECT_EQ(message->Ack(false), std::nullopt);
  EXPECT_EQ(message->Nack(false, false), std::nullopt);
}

TEST(OutgoingMessage, OriginWithoutAcknowledgerIsAnError) {
  // Unlike a missing origin, an origin without an acknowledger must be reported, since a
  // settlement was due and could not be sent.
  const auto message = NewOutgoingMessage("EV_PBX_FULLINFO", "k", Delivery(3, nullptr), "{}");
  EXPECT_EQ(message->Ack(false), core::Error("delivery not initialized"));
  EXPECT_EQ(message->Nack(false, false), core::Error("delivery not initialized"));
}

TEST(OutgoingMessage, SettlesTheOriginsOwnTagWithTheGivenFlags) {
  auto acknowledger = std::make_shared<RecordingAcknowledger>();
  const auto message = NewOutgoingMessage("EV_PBX_FULLINFO", "k", Delivery(42, acknowledger), "{}");
  // The message keeps no settled state here: four settlements in a row all reach the acknowledger.
  EXPECT_EQ(message->Ack(false), std::nullopt);
  EXPECT_EQ(message->Nack(false, false), std::nullopt);
  EXPECT_EQ(message->Ack(true), std::nullopt);
  EXPECT_EQ(message->Nack(true, true), std::nullopt);
  using Call = RecordingAcknowledger::Call;
  // The tag 42 comes from the origin, while multiple and requeue come from the arguments.
  // Nack(true, true), for example, is recorded as {false, 42, true, true}.
  EXPECT_EQ(acknowledger->calls, (std::vector<Call>{{true, 42, false, false},
                                                    {false, 42, false, false},
                                                    {true, 42, true, false},
                                                    {false, 42, true, true}}));
}

TEST(OutgoingMessage, PassesTheChannelsErrorOnUnchanged) {
  auto acknowledger = std::make_shared<RecordingAcknowledger>();
  // Set before the message is used, so both calls below get this error back from the acknowledger.
  acknowledger->answer = core::Error("channel closed");
  const auto message = NewOutgoingMessage("EV_PBX_FULLINFO", "k", Delivery(1, acknowledger), "{}");
  EXPECT_EQ(message->Ack(false), core::Error("channel closed"));
  EXPECT_EQ(message->Nack(false, false), core::Error("channel closed"));
}

}  // namespace
}  // namespace telquist::rabbitmqbroker
