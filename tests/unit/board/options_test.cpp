#include "options.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace telquist::board {
namespace {

using Args = std::vector<std::string>;

TEST(BoardOptionsTest, DefaultsAndFlags) {
  const auto defaults = ParseOptions(Args{}, std::nullopt);
  ASSERT_TRUE(defaults.has_value()) << defaults.error();
  EXPECT_EQ(defaults->urls, Args{"amqp://guest:guest@127.0.0.1:5672/"});
  EXPECT_EQ(defaults->exchange, "amq.topic");
  EXPECT_EQ(defaults->queue, "telquist.requests");
  EXPECT_EQ(defaults->bindingKey, "#");
  EXPECT_FALSE(defaults->lines);
  EXPECT_EQ(defaults->staleAfter, std::chrono::seconds(60));
  EXPECT_EQ(ParseOptions(Args{"--stale-after", "90"}, std::nullopt)->staleAfter,
            std::chrono::seconds(90));
  EXPECT_EQ(ParseOptions(Args{"--stale-after=5s"}, std::nullopt)->staleAfter,
            std::chrono::seconds(5));

  const auto set = ParseOptions(Args{"--url=amqp://h:1/v", "--exchange", "x", "--queue=q", "--site",
                                     "1.-2.3.04", "--lines", "--url", "amqp://h:2/v"},
                                "amqp://from-env/");
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(set->urls, (Args{"amqp://h:1/v", "amqp://h:2/v"}));
  EXPECT_EQ(set->exchange, "x");
  EXPECT_EQ(set->queue, "q");
  EXPECT_EQ(set->bindingKey, "c.1.n.-2.p.3.pbx.4.#");
  EXPECT_TRUE(set->lines);
  EXPECT_EQ(ParseOptions(Args{}, "amqp://from-env/")->urls, Args{"amqp://from-env/"});
  // Several nodes in the environment, separated by white space.
  EXPECT_EQ(ParseOptions(Args{}, " amqp://a/  amqp://b/\n")->urls,
            (Args{"amqp://a/", "amqp://b/"}));
  EXPECT_TRUE(ParseOptions(Args{"--help"}, std::nullopt)->help);

  // The web page: none unless asked for; a port alone is on loopback.
  EXPECT_FALSE(defaults->http);
  const auto web = [](std::string value) {
    return ParseOptions(Args{"--http", std::move(value)}, std::nullopt)->http;
  };
  EXPECT_EQ(web("8080"), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8080));
  EXPECT_EQ(web("0.0.0.0:80"), asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"), 80));
  EXPECT_EQ(web("[::1]:0"), asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 0));
}

TEST(BoardOptionsTest, RefusalsSayWhatIsWrong) {
  const struct {
    Args args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--url"}, "value missing"},
      {{"--lines=yes"}, "--lines: takes no value"},
      {{"--site", "1.2.3"}, "--site: four numbers or #: \"1.2.3\""},
      {{"--site", "1.2.3.4.5"}, "--site: four numbers or #: \"1.2.3.4.5\""},
      {{"--site", "1.2.3.#"}, "--site: not a number: \"#\""},
      {{"--site", "1.2.*.4"}, "--site: not a number: \"*\""},
      {{"--site", "1..3.4"}, "--site: not a number: \"\""},
      {{"--site", "1.2.3.99999999999999999999"}, "--site: not a number: \"99999999999999999999\""},
      {{"--config-dir", "/nonexistent-dir"}, "open /nonexistent-dir/config.yml"},
      {{"--stale-after", "0"}, "--stale-after: whole seconds from 1: \"0\""},
      {{"--stale-after", "1m"}, "--stale-after: whole seconds from 1: \"1m\""},
      {{"--http", "board.example:80"},
       "--http: want host:port, the host an IP address or localhost: \"board.example:80\""},
      {{"--http", "99999"}, "--http: want host:port"},
  };
  for (const auto& c : cases) {
    const auto options = ParseOptions(c.args, std::nullopt);
    ASSERT_FALSE(options.has_value()) << c.args[0];
    EXPECT_NE(options.error().find(c.error), std::string::npos) << options.error();
  }
  // A URL that cannot be read is refused without being repeated: it may hold a password.
  const auto bad = ParseOptions(Args{"--url", "http://user:hunter2@host/"}, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().find("hunter2"), std::string::npos) << bad.error();
}

TEST(BoardOptionsTest, TheServicesConfigurationFillsWhatNoFlagSets) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("board-options-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.yml") << R"(rabbitmq-broker:
  url: amqp://ops:pw@site-broker:5672/
  entry-point:
    name: site.requests
  publish-target:
    name: site.events
location:
  concession: 7
  network: -8
  plaza: 9
  instance: 10
send-interval: 10
)";
  const auto options =
      ParseOptions(Args{"--config-dir", dir.string(), "--exchange", "mine"}, std::nullopt);
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->urls, Args{"amqp://ops:pw@site-broker:5672/"});
  EXPECT_EQ(options->exchange, "mine");
  EXPECT_EQ(options->queue, "site.requests");
  EXPECT_EQ(options->bindingKey, "c.7.n.-8.p.9.pbx.10.#");
  // Stale after two send intervals without a device list, unless the flag says otherwise.
  EXPECT_EQ(options->staleAfter, std::chrono::seconds(20));
  EXPECT_EQ(ParseOptions(Args{"--config-dir", dir.string(), "--stale-after", "7"}, std::nullopt)
                ->staleAfter,
            std::chrono::seconds(7));
  // The environment's URL wins over the file's, a flag over both.
  EXPECT_EQ(ParseOptions(Args{"--config-dir", dir.string()}, "amqp://env/")->urls,
            Args{"amqp://env/"});
  EXPECT_EQ(
      ParseOptions(Args{"--config-dir", dir.string(), "--site", "#"}, std::nullopt)->bindingKey,
      "#");

  // A cluster's nodes: the file's `urls`.
  std::ofstream(dir / "config.yml") << "rabbitmq-broker:\n  urls:\n    - amqp://n1/\n"
                                       "    - amqp://n2/\nlocation: {concession: 1, network: 2, "
                                       "plaza: 3, instance: 4}\n";
  const auto cluster = ParseOptions(Args{"--config-dir", dir.string()}, std::nullopt);
  ASSERT_TRUE(cluster.has_value()) << cluster.error();
  EXPECT_EQ(cluster->urls, (Args{"amqp://n1/", "amqp://n2/"}));

  std::ofstream(dir / "config.yml") << "location:\n  concession: x\n";
  const auto refused = ParseOptions(Args{"--config-dir", dir.string()}, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("location.concession: whole number expected"), std::string::npos)
      << refused.error();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace telquist::board
