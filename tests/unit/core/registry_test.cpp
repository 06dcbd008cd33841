/*
 * Checks how a service is created and how components are registered on it, before anything is
 * started. The tests build a service around a fake handler, add further fakes, and then read the
 * service record directly: its flags, its tables of components and dependencies, and its stop
 * signal. The flag list is read by position: the service's own three flags come first, then the
 * handler's, then those of added components in the order of the calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/service_record.hpp"
#include "fake_component.hpp"

namespace telquist::core {
namespace {

using ::testing::ElementsAre;
using testing::FakeComponent;
using ::testing::Field;

class RegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeComponent> make(std::string id, std::vector<std::string> deps = {},
                                      std::vector<std::string> flagNames = {}) {
    auto component = std::make_shared<FakeComponent>(std::move(id), std::move(deps), journal);
    for (auto& name : flagNames) {
      // Only the name is set, as the tests tell component flags apart by it alone.
      CommandLineFlag flag;
      flag.name = std::move(name);
      component->flags.push_back(std::move(flag));
    }
    return component;
  }

  // The fixture's svc keeps the service alive for the returned reference. A second call replaces
  // svc, so a reference from the first may dangle.
  service& create(std::string name, ComponentPtr handler) {
    auto created = Create(std::move(name), "v1.2.3", std::move(handler), io);
    // ASSERT_TRUE would not compile here, because it returns without a value.
    EXPECT_TRUE(created.has_value());
    svc = *created;
    // The cast from the interface to the concrete record opens its fields to the tests; it is
    // unchecked and relies on Create making a service.
    return static_cast<service&>(*svc);
  }

  // Declared before svc and so destroyed after it, since the service is created with this context.
  asio::io_context io;
  std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
  ServicePtr svc;
};

TEST_F(RegistryTest, CreateRefusesAMissingHandler) {
  auto created = Create("telquist", "v1", nullptr, io);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Text(), "missing required service handler");
}

TEST_F(RegistryTest, CreateMakesTheServiceFlagsFromTheName) {
  service& s = create("my-svc", make("handler", {}, {"handler-flag"}));

  ASSERT_EQ(s.cliFlags.size(), 4u);
  const CommandLineFlag& configDir = s.cliFlags[0];
  EXPECT_EQ(configDir.name, "config-dir");
  EXPECT_EQ(configDir.kind, CommandLineFlag::Kind::kText);
  // The names are put in upper case with hyphens turned into underscores: my-svc gives MY_SVC and
  // config-dir gives CONFIG_DIR.
  EXPECT_THAT(configDir.envVars, ElementsAre("KELVOR_MY_SVC_CONFIG_DIR"));
  EXPECT_EQ(configDir.usage, "set path to configuration `DIRECTORY`");
  EXPECT_EQ(configDir.textDefault, "");

  const CommandLineFlag& logFormat = s.cliFlags[1];
  EXPECT_EQ(logFormat.name, "log-format");
  EXPECT_EQ(logFormat.kind, CommandLineFlag::Kind::kText);
  EXPECT_THAT(logFormat.envVars, ElementsAre("KELVOR_MY_SVC_LOG_FORMAT"));
  EXPECT_EQ(logFormat.usage, "set log `FORMAT`: console, or json for one JSON object per line");
  EXPECT_EQ(logFormat.textDefault, "console");

  const CommandLineFlag& debug = s.cliFlags[2];
  EXPECT_EQ(debug.name, "debug");
  EXPECT_EQ(debug.kind, CommandLineFlag::Kind::kBool);
  EXPECT_THAT(debug.envVars, ElementsAre("KELVOR_MY_SVC_DEBUG"));
  EXPECT_EQ(debug.usage, "enable debug mode");
  EXPECT_FALSE(debug.boolDefault);

  EXPECT_EQ(s.cliFlags[3].name, "handler-flag");  // the handler's own flags follow
  EXPECT_EQ(s.Name(), "my-svc");
  EXPECT_EQ(s.Version(), "v1.2.3");
  EXPECT_FALSE(s.DebugMode());
  EXPECT_FALSE(s.Logger());  // no logger before the configuration step
  // An open channel means that no stop has been asked for; Shutdown closes it.
  EXPECT_TRUE(s.shutdownCh->IsOpen());
}

TEST_F(RegistryTest, DuplicateIdIsRefusedButItsFlagsStay) {
  service& s = create("telquist", make("handler"));
  auto first = make("asterisk", {}, {"first-flag"});
  ASSERT_EQ(s.AddComponent(first), std::nullopt);

  auto second = make("asterisk", {"handler"}, {"second-flag"});
  // The refused component brings a dependency of its own and an extra one, so either would show if
  // it reached the table.
  const auto refused = s.AddComponent(second, {"extra"});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Text(), "duplicate component ID: [asterisk]");

  auto found = s.Component("asterisk");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->get(), first.get());
  EXPECT_TRUE(s.componentsDeps.at("asterisk").empty());  // the first one's dependencies stay
  // Three service flags and one from each attempt: a refusal does not leave the service unchanged.
  ASSERT_EQ(s.cliFlags.size(), 5u);
  EXPECT_EQ(s.cliFlags[3].name, "first-flag");
  EXPECT_EQ(s.cliFlags[4].name, "second-flag");
}

TEST_F(RegistryTest, UnknownComponentIsAnError) {
  service& s = create("telquist", make("handler"));
  auto missing = s.Component("rabbitmq-broker");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "missing component: [rabbitmq-broker]");
}

TEST_F(RegistryTest, ExtraDependenciesAddToTheComponentsOwnOnce) {
  service& s = create("telquist", make("handler", {"asterisk", "rabbitmq-broker", "asterisk"}));
  // The component's own {a} and the extra {b, a, b} merge into {a, b}. Dependencies may be named
  // before they are registered, as neither of these is.
  ASSERT_EQ(s.AddComponent(make("asterisk", {"a"}), {"b", "a", "b"}), std::nullopt);

  EXPECT_EQ(s.componentsDeps.at("handler"), (std::set<std::string>{"asterisk", "rabbitmq-broker"}));
  EXPECT_EQ(s.componentsDeps.at("asterisk"), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(s.components.size(), s.componentsDeps.size());
}

TEST_F(RegistryTest, HandlerIsFoundByItsId) {
  auto handler = make("handler");
  EXPECT_EQ(create("one", handler).Handler().get(), handler.get());
  // The lookup goes by the ID "handler", not by what was passed to Create: with another ID the
  // service is still created, but Handler gives null.
  EXPECT_EQ(create("two", make("not-the-handler")).Handler(), nullptr);
}

TEST_F(RegistryTest, ShutdownClosesTheStopSignalAndFlushesOnce) {
  service& s = create("telquist", make("handler"));
  int flushes = 0;
  // The sink discards the log lines; both hooks are in place before setupLogger runs.
  s.loggerOptions.sink = [](std::string_view) {};
  s.loggerOptions.flush = [&flushes] { ++flushes; };
  s.setupLogger();

  s.Shutdown();
  // The second call must change nothing; another flush would bring the count to 2.
  s.Shutdown();

  EXPECT_TRUE(s.shutdown);
  EXPECT_FALSE(s.shutdownCh->IsOpen());
  EXPECT_EQ(flushes, 1);
}

}  // namespace
}  // namespace telquist::core
