/*
 * Checks how the simulator's command line becomes either a filled set of options or one message
 * saying why it was refused. Each test hands ParseOptions a list of arguments and an optional
 * secret from the environment, then reads the result. Success is asserted before any field is
 * read, because the result holds either the options or the error.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telquist::pbxsim {
namespace {

using Args = std::vector<std::string>;

TEST(OptionsTest, DefaultsNeedOnlyASecret) {
  // The second argument is the environment's secret; with no --secret among the arguments, it ends
  // up in options->secret.
  const auto options = ParseOptions(Args{}, "from-env");
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->listen, "127.0.0.1");
  EXPECT_EQ(options->port, 5038);
  EXPECT_EQ(options->username, "telquist");
  EXPECT_EQ(options->secret, "from-env");
  ASSERT_EQ(options->endpoints.size(), 3u);
  EXPECT_EQ(options->endpoints[0].name, "Alice");
  EXPECT_EQ(options->endpoints[2].number, "103");
  EXPECT_EQ(options->endpoints[2].name, "Phone 103");
  EXPECT_TRUE(options->endpoints[0].callerId);
  EXPECT_FALSE(options->endpoints[2].callerId);  // named after the number dialled when called
  EXPECT_EQ(options->calls, 0u);
  EXPECT_FALSE(options->features);
  EXPECT_FALSE(options->exitAfterCalls);
  EXPECT_FALSE(options->poisson);
}

TEST(OptionsTest, EveryFlagInBothSpellings) {
  // A value may be the next argument or follow an equals sign, while --tls takes the next two
  // arguments. Zero is accepted for the port and the ring time.
  const auto options = ParseOptions(
      Args{"--listen",   "0.0.0.0",      "--port=0",   "--username",    "u",
           "--secret=s", "--endpoints",  "7=Seven,8",  "--calls",       "12",
           "--rate=2.5", "--ring-ms",    "0",          "--talk-ms=250", "--exit-after-calls",
           "--commands", "--timestamps", "dialed.txt", "--poisson",     "--features",
           "--tls",      "cert.pem",     "key.pem"},
      std::nullopt);
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->listen, "0.0.0.0");
  EXPECT_EQ(options->port, 0);
  EXPECT_EQ(options->username, "u");
  EXPECT_EQ(options->secret, "s");
  // The list 7=Seven,8 splits at the comma: the first entry has its name after the equals sign,
  // the second has none and becomes Phone 8.
  ASSERT_EQ(options->endpoints.size(), 2u);
  EXPECT_EQ(options->endpoints[0].name, "Seven");
  EXPECT_TRUE(options->features);
  EXPECT_EQ(options->endpoints[1].name, "Phone 8");
  EXPECT_EQ(options->calls, 12u);
  EXPECT_DOUBLE_EQ(options->rate, 2.5);
  EXPECT_EQ(options->ringTime.count(), 0);
  EXPECT_EQ(options->talkTime.count(), 250);
  EXPECT_TRUE(options->exitAfterCalls);
  EXPECT_TRUE(options->commands);
  EXPECT_EQ(options->timestamps, "dialed.txt");
  EXPECT_TRUE(options->poisson);
  ASSERT_TRUE(options->tls.has_value());
  EXPECT_EQ(options->tls->certFile, "cert.pem");
  EXPECT_EQ(options->tls->keyFile, "key.pem");
}

TEST(OptionsTest, TheFlagWinsOverTheEnvironment) {
  const auto options = ParseOptions(Args{"--secret", "flag"}, "env");
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->secret, "flag");
}

TEST(OptionsTest, RefusalsSayWhatIsWrong) {
  struct Case {
    Args args;
    std::optional<std::string> env;
    std::string error;
  };
  // Messages are compared whole, so a change of wording must be made here too. An empty --secret=
  // counts as no secret, and 70000, though all digits, is refused as not a number. The rows after
  // those two supply the secret s, so that the refusal comes from the flags under test.
  const Case cases[] = {
      {{}, std::nullopt, "a secret is required: --secret or PBXSIM_SECRET"},
      {{"--secret="}, std::nullopt, "a secret is required: --secret or PBXSIM_SECRET"},
      {{"--bogus"}, "s", "unknown flag: --bogus"},
      {{"--port"}, "s", "--port: value missing"},
      {{"--port", "70000"}, "s", "--port: not a number: \"70000\""},
      {{"--calls", "-1"}, "s", "--calls: not a number: \"-1\""},
      {{"--rate", "-2"}, "s", "--rate: not a rate: \"-2\""},
      {{"--endpoints", "101,1x2"}, "s", "--endpoints: not an endpoint number: \"1x2\""},
      {{"--endpoints", ""}, "s", "--endpoints: no endpoint given"},
      {{"--commands=yes"}, "s", "--commands: takes no value"},
      {{"--tls", "cert.pem"}, "s", "--tls: wants two files: --tls CERT KEY"},
      {{"--tls=cert.pem", "key.pem"}, "s", "--tls: wants two files: --tls CERT KEY"},
      {{"--replay", "f", "--calls", "1"}, "s", "--replay and --calls exclude each other"},
  };
  for (const Case& c : cases) {
    const auto options = ParseOptions(c.args, c.env);
    ASSERT_FALSE(options.has_value()) << c.error;
    EXPECT_EQ(options.error(), c.error);
  }
}

TEST(OptionsTest, HelpNeedsNothingElse) {
  // Neither source gives a secret, which without --help is refused.
  const auto options = ParseOptions(Args{"--help"}, std::nullopt);
  ASSERT_TRUE(options.has_value());
  EXPECT_TRUE(options->help);
}

}  // namespace
}  // namespace telquist::pbxsim
