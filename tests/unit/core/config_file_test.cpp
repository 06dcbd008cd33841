#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/config/file.hpp"

namespace telquist::core {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh temporary directory as the working directory, and leaves the
// working directory as it found it.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "telquist-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  static void Write(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  fs::path previous_;
  fs::path dir_;
};

TEST_F(ConfigFileTest, GivenDirectoryIsTheOnlyPlaceLookedAt) {
  Write("config/config.yml", "a: 1\n");
  const auto missing = config::FindConfig((dir_ / "opt-x").string(), "telquist");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "open " + (dir_ / "opt-x").string() + "/config.yml: no such file or directory");

  Write(dir_ / "opt-x" / "config.yml", "Asterisk:\n  Host: pbx\n");
  const auto found = config::FindConfig((dir_ / "opt-x").string(), "telquist");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->FilePath(), (dir_ / "opt-x").string() + "/config.yml");
  ASSERT_NE(found->ValueAt("asterisk.host"), nullptr);
}

TEST_F(ConfigFileTest, WithoutDirectoryTheLocalConfigComesFirst) {
  Write("config/config.yml", "a: 1\n");
  const auto found = config::FindConfig("", "telquist");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->FilePath(), "./config/config.yml");
  EXPECT_EQ(found->ReadInt("a"), 1);
}

TEST_F(ConfigFileTest, AnyFailureOfTheLocalConfigFallsBackAndTheLastErrorIsReported) {
  // The machine has no configuration under /etc for this made-up service.
  const std::string etcError =
      "open /etc/kelvor-telquist-test-none/config.yml: no such file or directory";
  EXPECT_EQ(config::FindConfig("", "telquist-test-none").error().Text(), etcError);

  Write("config/config.yml", "a: [1\n");
  EXPECT_EQ(config::FindConfig("", "telquist-test-none").error().Text(), etcError);
}

TEST_F(ConfigFileTest, ReadingErrorsCarryThePathAndTheSystemsDescription) {
  fs::create_directories("config/config.yml");
  EXPECT_EQ(config::ReadConfigFile("./config/config.yml").error().Text(),
            "read ./config/config.yml: is a directory");

  Write("plain", "not a directory\n");
  EXPECT_EQ(config::ReadConfigFile("plain/config.yml").error().Text(),
            "open plain/config.yml: not a directory");

  Write("bad/config.yml", "- a\n");
  EXPECT_EQ(config::ReadConfigFile("bad/config.yml").error().Text(),
            "While parsing config: bad/config.yml: line 1: the top level is a list, not a mapping");

  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  Write("locked/config.yml", "a: 1\n");
  fs::permissions("locked/config.yml", fs::perms::none);
  EXPECT_EQ(config::ReadConfigFile("locked/config.yml").error().Text(),
            "open locked/config.yml: permission denied");
}

}  // namespace
}  // namespace telquist::core
