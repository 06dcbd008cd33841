/*
 * Reads a whole configuration file into memory with POSIX calls and hands the text and its path to
 * ConfigTree::FromYaml. FindConfig only chooses the path; ReadConfigFile does the opening, reading
 * and parsing, and its failures come back as an Error.
 */
#include "core/config/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace telquist::core::config {
namespace {

// The system's description of `code` as operators read it elsewhere: "no such file or directory".
std::string describe(int code) {
  std::string text = std::generic_category().message(code);
  // In ASCII a small letter lies 32 after its capital: 'N' (78) becomes 'n' (110).
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Sole owner of a descriptor, closing it on every return path. Copying is deleted because two
// owners would close the same number twice. A negative value from a failed open may be held and is
// not closed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<ConfigTree, Error> ReadConfigFile(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return std::unexpected(Error(fmt::format("open {}: {}", path, describe(errno))));
  }
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the call before any data came, so the read is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(Error(fmt::format("read {}: {}", path, describe(errno))));
    }
    if (got == 0) break;
    // A read may return fewer bytes than asked for; only a result of 0 marks the end of the file.
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return ConfigTree::FromYaml(text, path);
}

std::expected<ConfigTree, Error> FindConfig(std::string_view configDir,
                                            std::string_view serviceName) {
  if (!configDir.empty()) {
    return ReadConfigFile(fmt::format("{}/{}", configDir, kConfigFileName));
  }
  if (auto local = ReadConfigFile(fmt::format("{}/{}", "./config", kConfigFileName))) {
    return local;
  }
  return ReadConfigFile(fmt::format("/etc/kelvor-{}/{}", serviceName, kConfigFileName));
}

}  // namespace telquist::core::config
