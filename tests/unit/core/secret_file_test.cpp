/*
 * Checks that a password is read as the first line of a file, and that an unfit file or name is
 * refused with an exact error text. ReadSecretFile takes the configuration key for its messages, a
 * path or a bare name, and the credentials directory in which a bare name is looked up. The
 * fixture gives each test a directory of its own, which Write fills with files of a chosen mode.
 */
#include "core/config/secret_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace telquist::core::config {
namespace {

// A directory of the test's own, standing for $CREDENTIALS_DIRECTORY or the operator's /etc.
class SecretFileTest : public ::testing::Test {
 protected:
  SecretFileTest() {
    // Named after the running test, so the tests here do not share files.
    dir = ::testing::TempDir() + "secret-file-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A run that was cut short never reached the destructor and may have left files behind.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~SecretFileTest() override { std::filesystem::remove_all(dir); }

  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string path = dir + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is written before the
    // mode changes. Binary mode keeps "\r\n" as given, and a separate chmod is needed because the
    // umask affects the mode of a new file.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Has no trailing slash; Write and the expected error texts add their own.
  std::string dir;
};

// The first line, without its line end, from a path or from the service manager's credentials.
TEST_F(SecretFileTest, TheFirstLineOfAPathOrOfACredential) {
  // LF and CRLF are both dropped and a missing line end is accepted, while spaces and punctuation
  // within the line stay.
  const struct {
    const char* text;
    const char* secret;
  } cases[] = {
      {"s3cret\n", "s3cret"},
      {"s3cret", "s3cret"},
      {"s3cret\r\n", "s3cret"},
      {"with space and / @ :\nsecond line\n", "with space and / @ :"},
  };
  for (const auto& c : cases) {
    const std::string path = Write("password", c.text, 0400);
    const auto byPath = ReadSecretFile("asterisk.password-file", path, nullptr);
    ASSERT_TRUE(byPath.has_value()) << byPath.error().Text();
    EXPECT_EQ(*byPath, c.secret);
    const auto byName = ReadSecretFile("asterisk.password-file", "password", dir.c_str());
    ASSERT_TRUE(byName.has_value()) << byName.error().Text();
    EXPECT_EQ(*byName, c.secret);
  }
  // The service manager may grant its user access through the group bits (an access list): its
  // credentials are not judged by their mode.
  Write("shared", "hunter2\n", 0440);
  // A refusal turns into the word "refused", so it fails the comparison instead of reading a value
  // that is not there.
  EXPECT_EQ(ReadSecretFile("k", "shared", dir.c_str()).value_or("refused"), "hunter2");
}

// Each refusal names the key and the file, never what the file holds.
TEST_F(SecretFileTest, RefusalsNameTheKeyAndTheFileButNotTheSecret) {
  const std::string open = Write("open", "hunter2\n", 0644);
  // Mode 0620 lets the group write but not read, and that alone is enough for a refusal.
  const std::string group = Write("group", "hunter2\n", 0620);
  // The password on the second line must not stand in for the empty first one.
  const std::string empty = Write("empty", "\nhunter2\n");
  // With 5000 bytes and no line end, this passes the limit of 4096.
  const std::string huge = Write("huge", std::string(5000, 'h'));
  const std::string missing = dir + "/missing";
  const struct {
    std::string name;
    // Null stands for an unset variable and "" for an empty one; a bare name gets the same error
    // with both.
    const char* credentials;
    std::string error;
  } cases[] = {
      {open, nullptr,
       "k: " + open +
           " may be read or written by its group or others (mode 0644): allow its owner alone "
           "(chmod 600 or 400)"},
      {group, nullptr,
       "k: " + group +
           " may be read or written by its group or others (mode 0620): allow its owner alone "
           "(chmod 600 or 400)"},
      {empty, nullptr, "k: " + empty + " holds no password on its first line"},
      {huge, nullptr,
       "k: " + huge + " is no password file: longer than 4096 bytes without a line end"},
      {missing, nullptr, "k: cannot read " + missing + ": No such file or directory"},
      {dir, nullptr, "k: " + dir + " is not a regular file"},
      {"", nullptr, "k: names no file"},
      {"password", nullptr,
       "k: \"password\" names a service credential, but CREDENTIALS_DIRECTORY is not set "
       "(LoadCredential= in the unit sets it); give a path to read a file instead"},
      {"password", "",
       "k: \"password\" names a service credential, but CREDENTIALS_DIRECTORY is not set "
       "(LoadCredential= in the unit sets it); give a path to read a file instead"},
      {"missing", dir.c_str(), "k: cannot read " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto secret = ReadSecretFile("k", c.name, c.credentials);
    ASSERT_FALSE(secret.has_value()) << c.name;
    EXPECT_EQ(secret.error().Text(), c.error);
    // This still guards the secret if someone copies it into an expected text above.
    EXPECT_EQ(secret.error().Text().find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace telquist::core::config
