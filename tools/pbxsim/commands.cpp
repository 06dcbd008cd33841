/*
 * Turns lines of text into actions on the simulator. Run reads the descriptor and hands each
 * complete line to run, which picks the command by its first word and parses the rest. It then
 * calls the traffic, the server or the switchboard directly, or starts a coroutine on the input's
 * executor. Bad input is told through the printer before anything has changed. Feature names are
 * tried last and go to feature, which relies on that check.
 */
#include "commands.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "block.hpp"
#include "contacts.hpp"
#include "features.hpp"

namespace telquist::pbxsim {

namespace {

// as_tuple hands back the error code with the byte count, so the end of the input reaches Run as a
// value and not as an exception.
constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxLine = 4096;

// Completion handler for the coroutines started here: an exception that ended one is thrown on
// into the executor's loop instead of going unnoticed.
void Rethrow(const std::exception_ptr& failure) {
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// from_chars reads the digits and leaves `end` at the unit: "500ms" gives 500 and "ms", "2m" gives
// 120000 ms. Empty text, a negative number or another rest, such as the ".5s" of "1.5s", gives
// nothing.
std::optional<std::chrono::milliseconds> ParseHold(std::string_view text) {
  std::int64_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || count < 0) return std::nullopt;
  const std::string_view unit(end, text.data() + text.size() - end);
  if (unit == "ms") return std::chrono::milliseconds(count);
  if (unit == "s" || unit.empty()) return std::chrono::seconds(count);
  if (unit == "m") return std::chrono::minutes(count);
  return std::nullopt;
}

// The descriptor is duplicated so that closing input_ leaves the caller's own one open.
Commands::Commands(const asio::any_io_executor& executor, int descriptor, Traffic& traffic,
                   Server& server, Switchboard& board, std::function<void()> quit, Printer printer)
    : input_(executor, ::dup(descriptor)),
      traffic_(traffic),
      server_(server),
      board_(board),
      quit_(std::move(quit)),
      printer_(std::move(printer)) {}

asio::awaitable<void> Commands::Run() {
  std::string buffer;
  for (;;) {
    // Any error ends the reading, the end of the input included; a last line without a newline is
    // not run.
    auto [ec, n] =
        co_await asio::async_read_until(input_, asio::dynamic_buffer(buffer, kMaxLine), '\n', kUse);
    if (ec) co_return;
    // n counts the newline: "call 101 102" gives 13 and a line of 12 characters. One read may
    // bring in several lines, so only these n bytes are erased and the rest waits for the next
    // turn.
    const std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    run(line);
  }
}

// Closing the descriptor makes a pending read finish with an error, which ends Run.
void Commands::Stop() {
  asio::error_code ignored;
  input_.close(ignored);
}

// `words` stands just after the kind, so in "hold 101 102 hold 10s" only the second "hold" is read
// here, as the option.
void Commands::feature(const std::string& kind, std::istream& words) {
  std::vector<Endpoint> phones;
  std::optional<std::chrono::milliseconds> talk;
  bool stepped = false;
  std::string word;
  while (words >> word) {
    if (word == "hold") {
      std::string duration;
      words >> duration;
      talk = ParseHold(duration);
      if (!talk) {
        printer_(fmt::format("cannot {}: not a duration after \"hold\": \"{}\"", kind, duration));
        return;
      }
    } else if (word == "step") {
      stepped = true;
    } else {
      const Endpoint* phone = board_.Find(word);
      const bool again = std::any_of(phones.begin(), phones.end(),
                                     [&](const Endpoint& e) { return e.number == word; });
      // Endpoints have to come before the options: once talk or stepped is set, a further number
      // is refused, as is one named twice.
      if (phone == nullptr || again || talk || stepped) {
        printer_(fmt::format("cannot {}: \"{}\" is no endpoint of its own here", kind, word));
        return;
      }
      phones.push_back(*phone);
    }
  }
  // Dereferenced unchecked: run calls feature only for a kind that PhonesOf knows.
  const PhoneCount count = *PhonesOf(kind);
  if (phones.size() < count.least || phones.size() > count.most) {
    printer_(
        count.least == count.most
            ? fmt::format("cannot {}: want {} endpoints", kind, count.least)
            : fmt::format("cannot {}: want {} to {} endpoints", kind, count.least, count.most));
    return;
  }
  asio::co_spawn(input_.get_executor(),
                 traffic_.PlaceFeature(kind, std::move(phones), talk, stepped), Rethrow);
}

void Commands::run(std::string_view line) {
  std::istringstream words{std::string(line)};
  std::string verb;
  words >> verb;
  if (verb.empty()) return;
  if (verb == "quit") {
    quit_();
    return;
  }
  if (verb == "start") {
    traffic_.Start();
    return;
  }
  if (verb == "drop" || verb == "restart") {
    std::string text;
    words >> text;
    const auto down = text.empty() ? std::optional(std::chrono::milliseconds(0)) : ParseHold(text);
    if (!down) {
      printer_(fmt::format("cannot {}: not a duration: \"{}\"", verb, text));
      return;
    }
    if (verb == "restart") {
      asio::co_spawn(input_.get_executor(), traffic_.Restart(*down), Rethrow);
      return;
    }
    printer_("dropping sessions");
    // The refusal is set before the sessions close, so that a client reconnecting at once already
    // meets it.
    server_.RefuseFor(*down);
    server_.Drop();
    return;
  }
  if (verb == "delay") {
    std::string action, text;
    words >> action >> text;
    const auto delay = ParseHold(text);
    if (action.empty() || !delay) {
      printer_(
          fmt::format("cannot delay: want \"delay ACTION DURATION\", got \"{} {}\"", action, text));
      return;
    }
    server_.DelayAnswers(action, *delay);
    return;
  }
  if (verb == "call") {
    std::string from, to, option, duration;
    words >> from >> to >> option >> duration;
    const Endpoint* caller = board_.Find(from);
    const Endpoint* callee = board_.Find(to);
    if (caller == nullptr || callee == nullptr || from == to) {
      printer_(fmt::format("cannot call from \"{}\" to \"{}\"", from, to));
      return;
    }
    std::optional<std::chrono::milliseconds> talk;
    if (!option.empty()) {
      // An option other than "hold" takes the same error path as a bad duration; with no option at
      // all, talk stays empty.
      talk = option == "hold" ? ParseHold(duration) : std::nullopt;
      if (!talk) {
        printer_(fmt::format("cannot call: want \"hold DURATION\" after the numbers, got \"{} {}\"",
                             option, duration));
        return;
      }
    }
    asio::co_spawn(input_.get_executor(), traffic_.PlaceCall(*caller, *callee, talk), Rethrow);
    return;
  }
  if (verb == "next") {
    traffic_.Step();
    return;
  }
  if (verb == "devstate") {
    std::string number, state;
    words >> number >> state;
    if (board_.Find(number) == nullptr || state.empty()) {
      printer_(fmt::format("cannot devstate: want \"devstate ENDPOINT STATE\", got \"{} {}\"",
                           number, state));
      return;
    }
    // Only the event is sent: this command does not set the switchboard's own device state, and
    // STATE goes out as typed.
    std::string event = Block()
                            .Add("Event", "DeviceStateChange")
                            .Add("Privilege", "call,all")
                            .Add("Device", fmt::format("PJSIP/{}", number))
                            .Add("State", state)
                            .Take();
    asio::co_spawn(input_.get_executor(), server_.Broadcast(std::move(event)), Rethrow);
    return;
  }
  if (verb == "unreachable" || verb == "reachable") {
    std::string number;
    words >> number;
    const Endpoint* phone = board_.Find(number);
    if (phone == nullptr) {
      printer_(fmt::format("cannot {}: want \"{} ENDPOINT\", got \"{}\"", verb, verb, number));
      return;
    }
    std::string events =
        verb == "unreachable" ? ContactLost(board_, *phone) : ContactBack(board_, *phone);
    printer_(fmt::format("contact {} {}", number, verb));
    // Empty when the contact was in that state already: the command is confirmed all the same, but
    // nothing is broadcast.
    if (events.empty()) return;
    asio::co_spawn(input_.get_executor(), server_.Broadcast(std::move(events)), Rethrow);
    return;
  }
  if (verb == "pause") {
    traffic_.Pause();
    return;
  }
  if (verb == "resume") {
    traffic_.Resume();
    return;
  }
  if (verb == "lose") {
    std::string event;
    words >> event;
    if (event.empty()) {
      printer_("cannot lose: want \"lose EVENT\"");
      return;
    }
    server_.LoseNext(event);
    return;
  }
  if (PhonesOf(verb)) {
    feature(verb, words);
    return;
  }
  printer_(fmt::format("unknown command: {}", verb));
}

}  // namespace telquist::pbxsim
