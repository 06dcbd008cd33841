/*
 * Compares what the simulator answers to logins, logoffs, endpoint queries and channel listings
 * with what a real PBX was recorded answering. Where nothing varies between runs, the whole reply
 * must match; the accepted login and the endpoint listings are checked by their opening, chosen
 * lines or ending instead. A capture is read as a list of exchanges, so an index picks a reply by
 * its place in the recorded session.
 */
#include "replies.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/ami_capture.hpp"

namespace telquist::pbxsim {
namespace {

using telquist::testing::ReadCapture;
using telquist::testing::ReadExchanges;

TEST(RepliesTest, GreetingIsTheCapturedLine) {
  EXPECT_EQ(kGreeting, telquist::testing::CapturedGreeting());
}

// Answers whose bytes carry nothing that changes between runs are the PBX's own, byte for byte.
TEST(RepliesTest, FixedAnswersMatchTheCapturedBytes) {
  struct Case {
    const char* what;
    std::string ours;
    std::string captured;
  };
  const auto loginOk = ReadExchanges("login-ok");
  const auto loginBad = ReadExchanges("login-bad");
  const auto query = ReadExchanges("endpoint-query");
  // Fatal, because the table below indexes as far as loginOk[1], loginBad[0] and query[3].
  ASSERT_GE(loginOk.size(), 2u);
  ASSERT_GE(loginBad.size(), 1u);
  ASSERT_GE(query.size(), 4u);
  const Case cases[] = {
      {"login refused", LoginRefused(""), loginBad[0].reply},
      {"logoff", Goodbye(""), loginOk[1].reply},
      // The unknown endpoint's message ends in LF before the line's CR LF: "999\n\r\n\r\n".
      {"unknown endpoint with ActionID", UnknownEndpoint("999", "q-999"), query[2].reply},
      {"unknown endpoint without ActionID", UnknownEndpoint("999", ""), query[3].reply},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.ours, c.captured) << c.what;
}

TEST(RepliesTest, AcceptedLoginStartsWithTheCapturedResponseThenBootsAndAuthenticates) {
  const std::string captured = ReadExchanges("login-ok")[0].reply;
  // Keeps the first block only; the added 4 takes in the \r\n\r\n that ends it, so the terminator
  // is compared too.
  const std::string response = captured.substr(0, captured.find("\r\n\r\n") + 4);
  const std::string ours = LoginAccepted("", "telquist", 27);
  EXPECT_TRUE(ours.starts_with(response)) << ours;
  // The leading \r\n\r\n is the end of the block before, so FullyBooted must start a block of its
  // own; 27 is the uptime passed in above.
  EXPECT_NE(ours.find("\r\n\r\nEvent: FullyBooted\r\nPrivilege: system,all\r\nUptime: 27\r\n"),
            std::string::npos);
  EXPECT_NE(ours.find("Event: SuccessfulAuth\r\n"), std::string::npos);
  EXPECT_NE(ours.find("AccountID: telquist\r\n"), std::string::npos);

  EXPECT_TRUE(LoginAccepted("a-1", "telquist", 0)
                  .starts_with("Response: Success\r\nActionID: a-1\r\nMessage: "
                               "Authentication accepted\r\n\r\n"));
}

TEST(RepliesTest, EndpointListingsCarryTheActionIdAndEndWithTheirCount) {
  Switchboard board({{"101", "Alice"}, {"102", "Bob"}});
  const std::string detail = EndpointDetail(board, board.Endpoints()[0], "q-101");
  EXPECT_TRUE(detail.starts_with(
      "Response: Success\r\nActionID: q-101\r\nEventList: start\r\nMessage: Following are "
      "Events for each object associated with the Endpoint\r\n\r\nEvent: EndpointDetail\r\n"
      "ActionID: q-101\r\nObjectType: endpoint\r\nObjectName: 101\r\n"))
      << detail;
  // ListItems does not count endpoints here: the detail of one endpoint closes with 3, while the
  // list of two further down closes with 2.
  EXPECT_TRUE(detail.ends_with(
      "Event: EndpointDetailComplete\r\nActionID: q-101\r\nEventList: Complete\r\nListItems: "
      "3\r\n\r\n"));
  EXPECT_NE(detail.find("Callerid: \"Alice\" <101>\r\n"), std::string::npos);

  const std::string list = EndpointList(board, "q-all");
  EXPECT_NE(list.find("Event: EndpointList\r\nActionID: q-all\r\nObjectType: endpoint\r\n"
                      "ObjectName: 102\r\nTransport: \r\nAor: 102\r\n"),
            std::string::npos)
      << list;
  EXPECT_TRUE(
      list.ends_with("Event: EndpointListComplete\r\nActionID: q-all\r\nEventList: "
                     "Complete\r\nListItems: 2\r\n\r\n"));

  // No call was placed on this board, so nothing is listed. The ActionID has to be the recorded
  // one, since the reply is compared byte for byte.
  const std::string idle = ChannelList(board, "ch-idle");
  const auto captured = ReadExchanges("endpoint-query");
  // Idle, the listing is the PBX's to the byte (the call that follows it in the capture aside).
  EXPECT_TRUE(captured[5].reply.starts_with(idle)) << idle;
}

}  // namespace
}  // namespace telquist::pbxsim
