/*
 * Turns a textual address into a ready socket address and sends datagrams to it. Open validates
 * the address before it creates the descriptor, so a rejected address leaves nothing to close. The
 * socket is never connected: Send passes the stored address with each datagram. One object owns
 * the descriptor, and -1 marks an object that has given it up.
 */
#include "core/notify/notify_socket.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

namespace telquist::notify {
namespace {

core::Error systemError(std::string_view what, int code) {
  return core::Error(std::string(what) + ": " + std::strerror(code));
}

}  // namespace

std::expected<NotifySocket, core::Error> NotifySocket::Open(std::string_view address) {
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  // An abstract name keeps no terminating NUL, a path does: both must fit sun_path.
  const bool abstract = !address.empty() && address.front() == '@';
  if (address.size() < 2 || (!abstract && address.front() != '/')) {
    return std::unexpected(core::Error("notify socket: want an absolute path or an @name"));
  }
  if (address.size() + (abstract ? 0 : 1) > sizeof(target.sun_path)) {
    return std::unexpected(core::Error("notify socket: address too long"));
  }
  // No NUL is copied for a path; the zeroed `target` already supplies it.
  std::memcpy(target.sun_path, address.data(), address.size());
  if (abstract) target.sun_path[0] = '\0';
  // Every byte counted here belongs to an abstract name, so padding would name another socket.
  // "@abc" adds 4 to the offset, "/run" adds 5 with its NUL.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(systemError("notify socket", errno));
  return NotifySocket(fd, target, length);
}

NotifySocket::NotifySocket(int fd, const sockaddr_un& address, socklen_t length)
    : fd_(fd), address_(address), length_(length) {}

NotifySocket::NotifySocket(NotifySocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(other.address_), length_(other.length_) {}

// The old descriptor is closed before it is overwritten; without the self-check, a self-move would
// close the one being kept.
NotifySocket& NotifySocket::operator=(NotifySocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    address_ = other.address_;
    length_ = other.length_;
  }
  return *this;
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<core::Error> NotifySocket::Send(std::string_view message) const {
  for (;;) {
    const ssize_t sent = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address_), length_);
    if (sent >= 0) return std::nullopt;
    // Only an interrupted call is repeated; a full receiver gives EAGAIN, which returns as an
    // error.
    if (errno != EINTR) return systemError("notify socket", errno);
  }
}

}  // namespace telquist::notify
