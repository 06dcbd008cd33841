#pragma once

// The service manager's end of the notification protocol, for tests: a datagram socket bound to
// a path or an abstract name, read without waiting.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace telquist::notify::testing {

// A name no other test process uses.
inline std::string UniqueName() {
  std::random_device random;
  return "telquist-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

// "@" and a unique name; "/tmp/", a unique name and ".sock". (Appended, not added: g++ 12 sees a
// false overlap in "@" + name.)
inline std::string AbstractAddress() {
  return std::string("@").append(UniqueName());
}
inline std::string PathAddress() {
  return std::string("/tmp/").append(UniqueName()).append(".sock");
}

class Manager {
 public:
  // "/path" or "@name".
  explicit Manager(std::string address) : address_(std::move(address)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    const bool abstract = address_.front() == '@';
    if (address_.size() + (abstract ? 0 : 1) > sizeof local.sun_path) return;
    std::memcpy(local.sun_path, address_.data(), address_.size());
    if (abstract) local.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                               (abstract ? 0 : 1));
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), length) == 0;
  }
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager() {
    ::close(fd_);
    if (bound_ && address_.front() == '/') ::unlink(address_.c_str());
  }

  bool Bound() const { return bound_; }
  const std::string& Address() const { return address_; }

  // Every message that has arrived so far.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) return out;
      out.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string address_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace telquist::notify::testing
