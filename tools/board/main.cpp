// telquist-board: a live table of a site's device statuses, read from the broker the service
// publishes to. Flags: telquist-board --help.

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "display.hpp"
#include "messages.hpp"
#include "options.hpp"
#include "session.hpp"
#include "status_table.hpp"
#include "web.hpp"

using namespace telquist::board;
using namespace telquist;

namespace {

// The "opcode" header as text, or empty when it is missing or of another type.
std::string_view Opcode(const amqp::Delivery& delivery) {
  const auto found = delivery.headers.find("opcode");
  if (found == delivery.headers.end()) return {};
  // The header may hold text or raw bytes, and both are accepted. The view returned points into
  // the delivery, so it must not outlive it.
  if (const auto* text = std::get_if<std::string>(&found->second.value)) return *text;
  if (const auto* bytes = std::get_if<amqp::Bytes>(&found->second.value)) return bytes->data;
  return {};
}

std::string Title(const Options& options) {
  const std::string site =
      options.site == "#" ? std::string("every site") : fmt::format("site {}", options.site);
  return fmt::format("telquist board   {} on {}", site, options.exchange);
}

// Wires broker session, table, display and optional web page together on one io_context run by
// this thread, so the handlers take turns and share table and footer without locks. They capture
// locals by reference; that holds because, once the loop has started, the function does not return
// but ends the process.
int Run(const Options& options) {
  std::vector<amqp::Uri> nodes;
  nodes.reserve(options.urls.size());
  for (const auto& url : options.urls)
    nodes.push_back(*amqp::ParseUri(url));  // checked by ParseOptions
  const bool everySite = options.site == "#";
  Display display(DetectTerminal(1, options.lines), Title(options), everySite);
  StatusTable table;
  // Takes the first node, so options.urls must hold at least one entry.
  Footer footer{BrokerText(nodes.front()), false, "", 0, 0, WallClock::now(), options.staleAfter};

  asio::io_context io(1);
  const auto now = [] { return WallClock::now(); };
  std::unique_ptr<WebBoard> web;
  if (options.http) {
    // Done before display.Begin, so a failure is printed on the ordinary screen and the terminal
    // needs no restoring.
    auto listening = WebBoard::Listen(io.get_executor(), *options.http);
    if (!listening) {
      fmt::print(stderr, "telquist-board: cannot serve {}: {}\n", WebAddress(*options.http),
                 listening.error());
      return 1;
    }
    web = std::move(*listening);
  }
  const std::string title = Title(options);
  // The one place that refreshes both outputs; on a line-mode display the first call does nothing,
  // while the web page is still updated.
  const auto redraw = [&] {
    display.Redraw(table, footer, now());
    if (web) web->Update(table, footer, title, now());
  };

  SessionEvents events;
  events.connected = [&](const amqp::Uri& node) {
    footer.broker = BrokerText(node);
    footer.connected = true;
    footer.problem.clear();
    display.Notice(fmt::format("connected to {}, snapshot requested", footer.broker), now());
    redraw();
  };
  events.disconnected = [&](const std::string& reason) {
    // Said once, not once a second while the broker stays away.
    if (footer.connected || footer.problem != reason) {
      display.Notice(fmt::format("disconnected: {}; connecting again every second", reason), now());
    }
    footer.connected = false;
    footer.problem = reason;
    redraw();
  };
  // Rows are reported per message, but the redraw waits while more is set: a run of 100 deliveries
  // with more set on the first 99 is drawn once.
  events.delivery = [&](const amqp::Delivery& delivery, bool more) {
    ++footer.seen;
    auto message = DecodeMessage(delivery.routingKey, Opcode(delivery), delivery.body);
    // A message that cannot be decoded and one the table refuses end up in the same error form, so
    // both are counted as skipped and told in the same way.
    auto changed =
        message ? table.Apply(*message, now())
                : std::expected<std::vector<Row>, std::string>(std::unexpected(message.error()));
    if (!changed) {
      ++footer.skipped;
      display.Notice(
          fmt::format("skipped a message on {}: {}", delivery.routingKey, changed.error()), now());
    } else {
      display.Changed(*changed, now());
    }
    if (!more) redraw();
  };
  events.undecodable = [&](const amqp::UndecodableDelivery& message) {
    ++footer.seen;
    ++footer.skipped;
    display.Notice(fmt::format("skipped a message on {}: {}", message.routingKey, message.reason),
                   now());
    redraw();
  };
  Session session(io.get_executor(),
                  SessionSettings{nodes, options.exchange, options.queue, options.bindingKey},
                  std::move(events));

  const auto rethrow = [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  };
  asio::signal_set stopSignals(io, SIGINT, SIGTERM);
  asio::signal_set resize(io, SIGWINCH);
  asio::steady_timer ticker(io);
  asio::steady_timer lastResort(io);
  // Ends the board after a clean close of its connection, or after a second at the latest.
  stopSignals.async_wait([&](asio::error_code error, int) {
    if (error) return;
    // The cancelled waits complete with an error, on which their handlers return without arming
    // themselves again; neither redraws any more while the connection closes.
    resize.cancel();
    ticker.cancel();
    lastResort.expires_after(std::chrono::seconds(1));
    // Whichever comes first, this timer or the end of session.Stop, stops the loop.
    lastResort.async_wait([&](asio::error_code) { io.stop(); });
    if (web) web->Stop();
    asio::co_spawn(io, session.Stop(), [&](std::exception_ptr failure) {
      io.stop();
      rethrow(failure);
    });
  });
  // A wait on a signal set delivers one signal, so the handler has to start the next wait itself.
  // It calls itself by name, hence the std::function.
  std::function<void()> onResize = [&] {
    resize.async_wait([&](asio::error_code error, int) {
      if (error) return;
      redraw();
      onResize();
    });
  };
  bool silenceTold = false;
  std::function<void()> tick = [&] {
    // The ages on screen move by the second; in line mode a silent service is told once.
    ticker.expires_after(std::chrono::seconds(1));
    ticker.async_wait([&](asio::error_code error) {
      if (error) return;
      const auto silence = Silence(table, footer, now());
      if (silence && !silenceTold) {
        display.Notice(
            fmt::format("service silent for {}: the statuses may be stale", AgeText(*silence)),
            now());
      }
      // Cleared as soon as the silence ends, so a later silence is told again, while a lasting one
      // is not repeated each second.
      silenceTold = silence.has_value();
      redraw();
      tick();
    });
  };

  // Comes before the first redraw, so that the table is drawn on the alternate screen and not over
  // the user's shell output.
  display.Begin();
  if (web) {
    display.Notice(fmt::format("web page on {}", WebAddress(web->Endpoint())), now());
    asio::co_spawn(io, web->Run(), rethrow);
  }
  redraw();
  tick();
  if (display.Screen()) {
    onResize();
  } else {
    display.Notice(fmt::format("connecting to {}", footer.broker), now());
  }
  // With rethrow as completion handler, an exception leaving the task comes out of io.run below,
  // where it is caught.
  asio::co_spawn(io, session.Run(), rethrow);

  int status = 0;
  try {
    io.run();
  } catch (const std::exception& failure) {
    // The alternate screen has to be left before printing, or the message would vanish with it.
    display.End();
    fmt::print(stderr, "telquist-board: {}\n", failure.what());
    status = 1;
  }
  display.End();
  // Tasks stopped midway still hold the session; nothing is torn down: the process ends here.
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit flushes no streams and runs no destructors, hence the flushes by hand just above.
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on standard output (board | head) ends writes with an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* url = std::getenv(kUrlVariable);
  // An unset variable is passed as nullopt, which keeps it distinct from one set to an empty text.
  const auto options = ParseOptions(args, url ? std::optional<std::string>(url) : std::nullopt);
  if (!options) {
    fmt::print(stderr, "telquist-board: {}\n{}", options.error(), kUsage);
    // Status 2 stands for wrong usage, 1 for a failure inside Run.
    return 2;
  }
  if (options->help) {
    fmt::print("{}", kUsage);
    return 0;
  }
  return Run(*options);
}
