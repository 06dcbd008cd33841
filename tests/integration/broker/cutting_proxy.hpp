#pragma once

// A TCP proxy on loopback between the component and the real broker that resets the link at one
// chosen step: the first time the client sends a method frame of the given class and method, that
// frame is dropped and both sides of its link are reset, as when the link dies just then. Every
// other byte passes as it is, and links made afterwards are never cut.

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace telquist::rabbitmqbroker::testing {

class CuttingProxy {
 public:
  CuttingProxy(asio::io_context& io, std::uint16_t target, std::uint16_t classId,
               std::uint16_t methodId)
      : impl_(std::make_shared<Impl>(io, target, classId, methodId)) {
    asio::co_spawn(io, accept(impl_), asio::detached);
  }

  std::uint16_t Port() const { return impl_->acceptor.local_endpoint().port(); }
  bool HasCut() const { return impl_->cut; }

 private:
  using Socket = asio::ip::tcp::socket;
  // Shared with the proxy's tasks, which may outlive the proxy until their io_context goes.
  struct Impl {
    Impl(asio::io_context& io, std::uint16_t target, std::uint16_t classId, std::uint16_t methodId)
        : io(io),
          acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          target(target),
          classId(classId),
          methodId(methodId) {}
    asio::io_context& io;
    asio::ip::tcp::acceptor acceptor;
    std::uint16_t target;
    std::uint16_t classId;
    std::uint16_t methodId;
    bool cut = false;
  };
  struct Link {
    Socket client;
    Socket upstream;
  };

  static void Reset(Socket& socket) {
    asio::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  static asio::awaitable<void> accept(std::shared_ptr<Impl> impl) {
    for (;;) {
      Socket client(impl->io);
      auto [ec] = co_await impl->acceptor.async_accept(
          client, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto link = std::make_shared<Link>(Link{std::move(client), Socket(impl->io)});
      auto [connectEc] = co_await link->upstream.async_connect(
          asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl->target),
          asio::experimental::as_tuple(asio::use_awaitable));
      if (connectEc) {
        Reset(link->client);
        continue;
      }
      asio::co_spawn(impl->io, toBroker(link, impl), asio::detached);
      asio::co_spawn(impl->io, toClient(link), asio::detached);
    }
  }

  static asio::awaitable<void> toClient(std::shared_ptr<Link> link) {
    char data[16384];
    for (;;) {
      auto [ec, n] = co_await link->upstream.async_read_some(
          asio::buffer(data), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [writeEc, written] = co_await asio::async_write(
          link->client, asio::buffer(data, n), asio::experimental::as_tuple(asio::use_awaitable));
      if (writeEc) break;
    }
    Reset(link->client);
    Reset(link->upstream);
  }

  // Forwards whole frames (after the 8-byte protocol header), so that the one to cut is never
  // half sent.
  static asio::awaitable<void> toBroker(std::shared_ptr<Link> link, std::shared_ptr<Impl> impl) {
    std::string pending;
    std::size_t headerLeft = 8;
    char data[16384];
    for (;;) {
      auto [ec, n] = co_await link->client.async_read_some(
          asio::buffer(data), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
      pending.append(data, n);
      std::size_t ready = 0;
      if (headerLeft > 0) {
        ready = std::min(headerLeft, pending.size());
        headerLeft -= ready;
      }
      bool cutNow = false;
      while (headerLeft == 0 && pending.size() - ready >= 7) {
        const auto* frame = reinterpret_cast<const unsigned char*>(pending.data() + ready);
        const std::size_t size = (std::size_t{frame[3]} << 24) | (std::size_t{frame[4]} << 16) |
                                 (std::size_t{frame[5]} << 8) | std::size_t{frame[6]};
        if (pending.size() - ready < 7 + size + 1) break;
        if (!impl->cut && frame[0] == 1 && size >= 4 &&
            ((frame[7] << 8) | frame[8]) == impl->classId &&
            ((frame[9] << 8) | frame[10]) == impl->methodId) {
          impl->cut = cutNow = true;
          break;
        }
        ready += 7 + size + 1;
      }
      if (ready > 0) {
        auto [writeEc, written] =
            co_await asio::async_write(link->upstream, asio::buffer(pending.data(), ready),
                                       asio::experimental::as_tuple(asio::use_awaitable));
        if (writeEc) break;
        pending.erase(0, ready);
      }
      if (cutNow) break;
    }
    Reset(link->client);
    Reset(link->upstream);
  }

  std::shared_ptr<Impl> impl_;
};

}  // namespace telquist::rabbitmqbroker::testing
