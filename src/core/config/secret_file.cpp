/*
 * Turns the name given for a password into the password text, or into an error that starts with
 * the configuration key. The name is resolved to a path, the file is opened once, and its type and
 * mode are checked on that open descriptor before any byte is read. Only the first line is kept,
 * and it has to hold something. The two-argument form takes the directory from the environment and
 * leaves the work to the other.
 */
#include "core/config/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace telquist::core::config {
namespace {

// A password is one short line; a file longer than this is not one.
constexpr std::size_t kMaxSecretFile = 4096;

std::string OctalMode(mode_t mode) {
  // Four octal digits and the terminating null fit, since the mask drops the file type bits:
  // 0100644 gives 0644.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::expected<std::string, Error> ReadSecretFile(std::string_view key, const std::string& name,
                                                 const char* credentialsDirectory) {
  const std::string what = std::string(key) + ": ";
  if (name.empty()) return std::unexpected(Error(what + "names no file"));
  const bool credential = name.find('/') == std::string::npos;
  // An empty directory is refused like an unset one, as the path would otherwise become /name at
  // the root.
  if (credential && (credentialsDirectory == nullptr || *credentialsDirectory == '\0')) {
    return std::unexpected(Error(what + "\"" + name +
                                 "\" names a service credential, but CREDENTIALS_DIRECTORY is not "
                                 "set (LoadCredential= in the unit sets it); give a path to read "
                                 "a file instead"));
  }
  const std::string path = credential ? std::string(credentialsDirectory) + "/" + name : name;

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return std::unexpected(Error(what + "cannot read " + path + ": " + std::strerror(errno)));
  }
  // Closes the descriptor on every return below, after the error text has been built from errno.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return std::unexpected(Error(what + "cannot read " + path + ": " + std::strerror(errno)));
  }
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(Error(what + path + " is not a regular file"));
  }
  // The service manager's credentials live in a directory only the service's user can enter, and
  // it may grant that user access by an access list that shows in the group bits; a file of the
  // operator's own has only its mode to keep it.
  if (!credential && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return std::unexpected(
        Error(what + path + " may be read or written by its group or others (mode " +
              OctalMode(status.st_mode) + "): allow its owner alone (chmod 600 or 400)"));
  }
  // One byte above the limit, so that a full buffer tells a longer file from one of exactly 4096
  // bytes.
  std::string text(kMaxSecretFile + 1, '\0');
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(Error(what + "cannot read " + path + ": " + std::strerror(errno)));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (size == text.size()) break;
  }
  text.resize(size);
  const std::size_t end = text.find('\n');
  // Only the first line is bounded: a longer file passes if a line end is among its first 4097
  // bytes.
  if (end == std::string::npos && size > kMaxSecretFile) {
    return std::unexpected(Error(what + path + " is no password file: longer than " +
                                 std::to_string(kMaxSecretFile) + " bytes without a line end"));
  }
  // Without a line end, end is npos, the largest value, so the whole text stays.
  text.resize(std::min(end, text.size()));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty())
    return std::unexpected(Error(what + path + " holds no password on its first line"));
  return text;
}

std::string SecretFileWhere(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  return "the file that the unit's LoadCredential= loads as " + name;
}

std::expected<std::string, Error> ReadSecretFile(std::string_view key, const std::string& name) {
  return ReadSecretFile(key, name, std::getenv("CREDENTIALS_DIRECTORY"));
}

}  // namespace telquist::core::config
