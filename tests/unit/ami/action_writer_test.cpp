/*
 * Checks the bytes an action is written as, and that an action holding a line break is refused
 * whole. The written bytes go back through the parser to show that both sides agree, and the
 * refusals run as one parameterized test over a table of bad headers.
 */
#include "ami/action_writer.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "ami/parser.hpp"

namespace telquist::ami {
namespace {

TEST(ActionWriterTest, WritesActionFirstThenEachHeaderAndAnEmptyLine) {
  // Endpoint stands first here and Action third, so the expected order cannot come from this list.
  // The empty X still gets its colon and space, and is read back as an empty value.
  const auto bytes = WriteAction(
      {{"Endpoint", "101"}, {"ActionID", "q-101"}, {"Action", "PJSIPShowEndpoint"}, {"X", ""}});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "Action: PJSIPShowEndpoint\r\nActionID: q-101\r\nEndpoint: 101\r\nX: \r\n\r\n");
  Parser parser;
  parser.Feed(*bytes);
  Message back;
  ASSERT_EQ(parser.Next(back), Parser::Result::kMessage);
  EXPECT_EQ(
      back,
      (Message{
          {"Action", "PJSIPShowEndpoint"}, {"ActionID", "q-101"}, {"Endpoint", "101"}, {"X", ""}}));
}

TEST(ActionWriterTest, AppendsToWhatIsThere) {
  // The earlier text must stay in front: the call appends and does not clear.
  std::string out = "before";
  EXPECT_FALSE(AppendAction({{"Action", "Ping"}}, out).has_value());
  EXPECT_EQ(out, "beforeAction: Ping\r\n\r\n");
}

struct Refusal {
  const char* name;
  Message action;
  std::string error;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Refusal& c, std::ostream* os) {
  *os << c.name;
}

class ActionWriterRefusalTest : public ::testing::TestWithParam<Refusal> {};

// A line break in a configured text would end the header and start another of the sender's
// choosing (here: a second action); nothing of such an action is written.
TEST_P(ActionWriterRefusalTest, RefusesLineBreaks) {
  std::string out = "kept";
  const auto error = AppendAction(GetParam().action, out);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Text(), GetParam().error);
  // The buffer must be as it was even when a good header, such as Action, comes before the bad
  // one.
  EXPECT_EQ(out, "kept");
  EXPECT_FALSE(WriteAction(GetParam().action).has_value());
}

// The last argument names the cases; gtest accepts only letters, digits and underscores there, and
// no name twice.
INSTANTIATE_TEST_SUITE_P(
    Headers, ActionWriterRefusalTest,
    ::testing::Values(Refusal{"CrLfInValue",
                              {{"Action", "PJSIPShowEndpoint"},
                               {"Endpoint", "101\r\n\r\nAction: Originate\r\nChannel: PJSIP/999"}},
                              "ami action header Endpoint contains CR or LF"},
                      Refusal{"LfInValue",
                              {{"Action", "Login"}, {"Username", "a\nb"}},
                              "ami action header Username contains CR or LF"},
                      Refusal{"CrInValue",
                              {{"Action", "Login"}, {"Secret", "s3cr3t\r"}},
                              "ami action header Secret contains CR or LF"},
                      Refusal{"LineBreakInKey",
                              {{"Action", "Ping"}, {"X\r\nAction", "Logoff"}},
                              "ami action header name contains CR or LF"}),
    [](const auto& info) { return info.param.name; });

TEST(ActionWriterTest, RefusalNeverShowsTheValue) {
  // The temporary buffer lives until the end of this statement, which covers the call.
  const auto error = AppendAction({{"Secret", "hunter2\r\n"}}, *std::make_unique<std::string>());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Text().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace telquist::ami
