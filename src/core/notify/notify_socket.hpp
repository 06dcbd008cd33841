#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <expected>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace telquist::notify {

// The service manager's notification socket: a datagram socket named by a file path ("/run/...")
// or, with a leading '@', by a name in the abstract namespace. One datagram per message, sent
// without waiting: a full receiver costs the message, never the service's thread.
class NotifySocket {
 public:
  // Checks the address and opens a socket of our own to send from.
  static std::expected<NotifySocket, core::Error> Open(std::string_view address);

  NotifySocket(NotifySocket&& other) noexcept;
  NotifySocket& operator=(NotifySocket&& other) noexcept;
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket();

  // Sends `message` ("READY=1", "STATUS=...", several separated by line ends) as one datagram.
  std::optional<core::Error> Send(std::string_view message) const;

 private:
  NotifySocket(int fd, const sockaddr_un& address, socklen_t length);

  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t length_ = 0;
};

}  // namespace telquist::notify
