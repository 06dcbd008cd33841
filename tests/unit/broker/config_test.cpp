#include "component/rabbitmqbroker/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "component/rabbitmqbroker/broker_component.hpp"
#include "component/rabbitmqbroker/field_table.hpp"
#include "component/rabbitmqbroker/link_security.hpp"
#include "core/config/tree.hpp"
#include "support/logger_only_service.hpp"

namespace telquist::rabbitmqbroker {
namespace {

namespace config = core::config;

// Configure on the real component, then the record it keeps.
class Configured : public ::testing::Test {
 protected:
  std::optional<core::Error> Configure(const std::string& yaml) {
    auto tree = core::config::ConfigTree::FromYaml(yaml);
    EXPECT_TRUE(tree.has_value()) << yaml;
    return broker.Configure(service, *tree);
  }

  static core::Logger JsonLogger(std::vector<std::string>& lines) {
    core::LoggerOptions options;
    options.level = core::LogLevel::kDebug;
    options.format = core::LogFormat::kJson;
    options.sink = [&lines](std::string_view line) { lines.emplace_back(line); };
    return core::Logger::Create(std::move(options), {{"service", "telquist"}});
  }

  std::vector<std::string> lines;
  testing::LoggerOnlyService service{JsonLogger(lines)};
  rabbitmqBroker broker{Pauses{}};
};

TEST_F(Configured, DecodesEverySectionKey) {
  ASSERT_EQ(Configure(R"(
rabbitmq-broker:
  url: amqp://user:pw@broker:5673/site
  entry-point:
    name: telquist.requests
    declare-passive: true
    exclusive: true
    prefetch-count: 7
    declare-args:
      X-Max-Length: 10
      x-queue-type: classic
    binding:
      - name: requests
        key: pbx.#
        args: {X-Match: any, flag: true}
      - name: other
        key: ""
  publish-target:
    name: pbx-events
    message-ttl: 60
)"),
            std::nullopt);
  const rabbitmqConfig& config = broker.Settings();
  EXPECT_EQ(config.URL, "amqp://user:pw@broker:5673/site");
  EXPECT_EQ(config.EntryPoint.Name, "telquist.requests");
  EXPECT_TRUE(config.EntryPoint.DeclarePassive);
  EXPECT_TRUE(config.EntryPoint.Exclusive);
  EXPECT_EQ(config.EntryPoint.PrefetchCount, 7);
  // Mapping keys are folded to lower case by the reader, except inside list items.
  ASSERT_EQ(config.EntryPoint.DeclareArgs.size(), 2u);
  EXPECT_TRUE(config.EntryPoint.DeclareArgs.contains("x-max-length"));
  ASSERT_EQ(config.EntryPoint.Binding.size(), 2u);
  EXPECT_EQ(config.EntryPoint.Binding[0].Name, "requests");
  EXPECT_EQ(config.EntryPoint.Binding[0].Key, "pbx.#");
  EXPECT_TRUE(config.EntryPoint.Binding[0].Args.contains("X-Match"));
  EXPECT_EQ(config.EntryPoint.Binding[1].Name, "other");
  EXPECT_TRUE(config.EntryPoint.Binding[1].Args.empty());
  EXPECT_EQ(config.PublishTarget.Name, "pbx-events");
  EXPECT_EQ(config.PublishTarget.MessageTTL, 60);
  EXPECT_EQ(config.PublishTarget.expiration, "60000");
  EXPECT_EQ(broker.Config().ReadInt("entry-point.prefetch-count"), 7);
  // Configure logs nothing of its own, so the URI's password has nowhere to leak.
  EXPECT_TRUE(lines.empty());
}

TEST_F(Configured, AbsentKeysAreEmptyFalseOrZeroButThePrefetchCount) {
  ASSERT_EQ(Configure("rabbitmq-broker:\n  url: amqp://localhost\n"), std::nullopt);
  const rabbitmqConfig& config = broker.Settings();
  EXPECT_EQ(config.EntryPoint.Name, "");
  EXPECT_FALSE(config.EntryPoint.DeclarePassive);
  EXPECT_FALSE(config.EntryPoint.Exclusive);
  EXPECT_EQ(config.EntryPoint.PrefetchCount, 32) << "a window, not the whole queue at once";
  EXPECT_TRUE(config.EntryPoint.DeclareArgs.empty());
  EXPECT_TRUE(config.EntryPoint.Binding.empty());
  EXPECT_EQ(config.PublishTarget.Name, "");
  EXPECT_EQ(config.PublishTarget.expiration, "");
  EXPECT_EQ(config.PublishTarget.InFlight, 1) << "one message at a time unless asked";
}

// A file of the test's own holding `text`, with `mode`.
std::string SecretFile(const std::string& name, const std::string& text, mode_t mode) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
  return path;
}

// The password comes from password-file, for every node; the URL then may carry none. TLS files
// go to every connect. Nothing refused names the password.
TEST_F(Configured, PasswordFileAndTlsSettingsReachEveryNode) {
  const std::string file = SecretFile("broker-password", "s3cr/t@x\nignored\n", 0600);
  ASSERT_EQ(
      Configure("rabbitmq-broker:\n  urls: [\"amqp://u@a:1/v\", \"amqp://b:2/v\"]\n"
                "  password-file: " +
                file +
                "\n  tls:\n    ca-file: /ca.pem\n"
                "    cert-file: /c.pem\n    key-file: /c.key\n    server-name: broker.site\n"),
      std::nullopt);
  const rabbitmqConfig& config = broker.Settings();
  const auto nodes = ParseNodes(config);
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].username, "u");
  EXPECT_EQ((*nodes)[0].password, "s3cr/t@x");
  EXPECT_EQ((*nodes)[1].username, "guest");
  EXPECT_EQ((*nodes)[1].password, "s3cr/t@x");
  const amqp::ConnectOptions options = LinkOptions(config.Tls);
  EXPECT_EQ(options.caFile, "/ca.pem");
  EXPECT_EQ(options.certFile, "/c.pem");
  EXPECT_EQ(options.keyFile, "/c.key");
  EXPECT_EQ(options.serverName, "broker.site");

  const std::string open = SecretFile("broker-password-open", "hunter2\n", 0640);
  const struct {
    std::string yaml;
    std::string error;
  } refusals[] = {
      {"  url: amqp://u:hunter2@a/\n  password-file: " + file + "\n",
       "rabbitmq-broker: the url carries a password and password-file is set; leave the password "
       "out of the url"},
      {"  url: amqp://u@a/\n  password-file: " + open + "\n",
       "rabbitmq-broker.password-file: " + open +
           " may be read or written by its group or others (mode 0640): allow its owner alone "
           "(chmod 600 or 400)"},
      {"  url: amqp://u@a/\n  tls:\n    cert-file: /c.pem\n",
       "rabbitmq-broker.tls: cert-file and key-file go together; set both or neither"},
  };
  for (const auto& refusal : refusals) {
    rabbitmqBroker fresh{Pauses{}};
    const auto tree = core::config::ConfigTree::FromYaml("rabbitmq-broker:\n" + refusal.yaml);
    ASSERT_TRUE(tree.has_value()) << refusal.yaml;
    const auto error = fresh.Configure(service, *tree);
    ASSERT_TRUE(error.has_value()) << refusal.yaml;
    EXPECT_EQ(error->Text(), refusal.error);
    EXPECT_EQ(error->Text().find("hunter2"), std::string::npos);
  }
}

// A plain amqp:// link with a password warns, once per node, unless it stays on this host.
TEST_F(Configured, APasswordInClearTextToAnotherHostIsWarnedAbout) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "::1"}) {
    EXPECT_TRUE(IsLoopback(host)) << host;
  }
  for (const char* host : {"broker", "10.0.0.1", "::2", "localhost.example", ""}) {
    EXPECT_FALSE(IsLoopback(host)) << host;
  }
  std::vector<amqp::Uri> nodes;
  for (const char* url : {"amqp://u:pw@broker:5673/", "amqps://u:pw@broker/", "amqp://u@broker/",
                          "amqp://u:pw@127.0.0.1/", "amqp://u:pw@[fe80::1]/"}) {
    nodes.push_back(*amqp::ParseUri(url));
  }
  std::vector<std::string> warned;
  WarnCleartextPasswords(JsonLogger(warned), nodes);
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[0].find(R"("level":"warn")"), std::string::npos);
  EXPECT_NE(warned[0].find(R"("msg":"the broker password crosses the network in clear text: )"
                           R"(use amqps://","service":"telquist","host":"broker","port":5673)"),
            std::string::npos)
      << warned[0];
  EXPECT_NE(warned[1].find(R"("host":"fe80::1","port":5672)"), std::string::npos) << warned[1];
  for (const std::string& line : warned)
    EXPECT_EQ(line.find("pw"), std::string::npos);
}

// The publisher's window: whole numbers from 1 to 10,000; anything else stops the start with an
// error that names the key.
TEST_F(Configured, InFlightIsAWholeNumberFromOneToTenThousand) {
  const struct {
    const char* value;
    std::int64_t inFlight;
  } taken[] = {{"1", 1}, {"64", 64}, {"10000", 10000}};
  for (const auto& c : taken) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(Configure(std::string("rabbitmq-broker:\n  publish-target:\n    in-flight: ") +
                        c.value + "\n"),
              std::nullopt);
    EXPECT_EQ(broker.Settings().PublishTarget.InFlight, c.inFlight);
  }
  for (const char* value : {"0", "-1", "10001"}) {
    SCOPED_TRACE(value);
    const auto refused = Configure(
        std::string("rabbitmq-broker:\n  publish-target:\n    in-flight: ") + value + "\n");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->Text(),
              std::string("invalid rabbitmq-broker.publish-target.in-flight in config file: want a "
                          "whole number of messages from 1 to 10000, got ") +
                  value);
  }
  EXPECT_TRUE(Configure("rabbitmq-broker:\n  publish-target:\n    in-flight: many\n").has_value());
}

TEST_F(Configured, RefusesAMissingSectionAndPassesDecodeErrorsOn) {
  const auto missing = Configure("asterisk:\n  host: pbx\n");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Text(), "missing configuration for component: rabbitmq-broker");
  // The logger is derived first, so it exists even when Configure refuses.
  EXPECT_TRUE(static_cast<bool>(broker.Logger()));

  const auto bad = Configure("rabbitmq-broker:\n  publish-target:\n    message-ttl: soon\n");
  ASSERT_TRUE(bad.has_value());
  EXPECT_NE(bad->Text().find("'publish-target.message-ttl'"), std::string::npos) << bad->Text();
}

// Several nodes of a cluster: `urls` in place of `url`, never both, each entry by the URI rules.
TEST_F(Configured, UrlsListsTheNodesInOrderAndRefusesUrlBeside) {
  ASSERT_EQ(Configure("rabbitmq-broker:\n  urls:\n    - amqp://u:pw@node-1:5672/site\n"
                      "    - amqps://u:pw@node-2/site\n    - amqp://[::1]:5674\n"),
            std::nullopt);
  const auto nodes = ParseNodes(broker.Settings());
  ASSERT_TRUE(nodes.has_value()) << nodes.error().Text();
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].host, "node-1");
  EXPECT_EQ((*nodes)[0].vhost, "site");
  EXPECT_EQ((*nodes)[1].port, 5671);
  EXPECT_TRUE((*nodes)[1].Tls());
  EXPECT_EQ((*nodes)[2].host, "::1");
  EXPECT_EQ((*nodes)[2].port, 5674);

  rabbitmqBroker other{Pauses{}};
  auto tree = core::config::ConfigTree::FromYaml(
      "rabbitmq-broker:\n  url: amqp://a\n  urls:\n    - amqp://b\n");
  ASSERT_TRUE(tree.has_value());
  const auto both = other.Configure(service, *tree);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->Text(), "rabbitmq-broker: url and urls are both set; set one of them");
}

TEST(ParseNodes, NamesTheEntryThatFailsButNeverItsText) {
  const struct {
    const char* name;
    std::string url;
    std::vector<std::string> urls;
    const char* error;
  } cases[] = {
      {"url alone", "amqp://h", {}, nullptr},
      {"neither", "", {}, "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"second entry",
       "",
       {"amqp://u:secret@h1/", "http://u:secret@h2/"},
       "urls entry 2: AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"whitespace", "", {"amqp://u:sec ret@h1/"}, "urls entry 1: URI must not contain whitespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rabbitmqConfig config;
    config.URL = c.url;
    config.URLs = c.urls;
    const auto nodes = ParseNodes(config);
    if (c.error == nullptr) {
      EXPECT_TRUE(nodes.has_value());
      continue;
    }
    ASSERT_FALSE(nodes.has_value());
    EXPECT_EQ(nodes.error().Text(), c.error);
  }
}

TEST_F(Configured, GetPassesTheLookupErrorOnUnchanged) {
  const auto found = Get(service);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Text(), "missing component: [rabbitmq-broker]");
}

TEST(Expiration, IsMillisecondsAsDecimalTextAndEmptyForZero) {
  const struct {
    std::int64_t ttl;
    const char* expiration;
  } cases[] = {
      {0, ""},
      {1, "1000"},
      {60, "60000"},
      {-5, "-5000"},
      // Far beyond what fits in 64 bits once multiplied: still the exact decimal product.
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Expiration(c.ttl), c.expiration) << c.ttl;
}

TEST(ToFieldTable, WritesEachKindByItsTableType) {
  config::ConfigValue::Map arguments;
  arguments["text"] = config::ConfigValue{std::string("classic")};
  arguments["small"] = config::ConfigValue{std::int64_t{10}};
  arguments["negative"] = config::ConfigValue{std::int64_t{-1}};
  arguments["wide"] = config::ConfigValue{std::int64_t{0x1'0000'0005}};  // cut to its low 32 bits
  arguments["flag"] = config::ConfigValue{true};
  arguments["ratio"] = config::ConfigValue{0.5};
  arguments["list"] = config::ConfigValue{config::ConfigValue::List{
      config::ConfigValue{std::string("a")}, config::ConfigValue{std::int64_t{2}}}};
  const auto table = ToFieldTable(arguments);
  ASSERT_TRUE(table.has_value()) << table.error().Text();

  amqp::FieldTable expected;
  expected.emplace("text", std::string("classic"));
  expected.emplace("small", std::int32_t{10});
  expected.emplace("negative", std::int32_t{-1});
  expected.emplace("wide", std::int32_t{5});
  expected.emplace("flag", true);
  expected.emplace("ratio", 0.5);
  expected.emplace("list", amqp::FieldArray{std::string("a"), std::int32_t{2}});
  EXPECT_EQ(*table, expected);
}

TEST(ToFieldTable, RefusesTheWholeTableForAMappingOrAnEmptyValue) {
  const struct {
    const char* name;
    config::ConfigValue value;
    const char* error;
  } cases[] = {
      {"mapping",
       config::ConfigValue{config::ConfigValue::Map{{"k", config::ConfigValue{std::int64_t{1}}}}},
       R"(refused before sending: argument "bad" holds a mapping)"},
      {"null", config::ConfigValue{}, R"(refused before sending: argument "bad" holds no value)"},
      {"mapping in a list",
       config::ConfigValue{
           config::ConfigValue::List{config::ConfigValue{config::ConfigValue::Map{}}}},
       R"(refused before sending: argument "bad" holds a mapping)"},
  };
  for (const auto& c : cases) {
    config::ConfigValue::Map arguments;
    arguments["a-good-one"] = config::ConfigValue{std::string("fine")};
    arguments["bad"] = c.value;
    const auto table = ToFieldTable(arguments);
    ASSERT_FALSE(table.has_value()) << c.name;
    EXPECT_EQ(table.error().Text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace telquist::rabbitmqbroker
