// The login of a session: with the secret, or by challenge with a key made from it.
#include <array>
#include <asio/buffer.hpp>
#include <chrono>
#include <string_view>

#include "ami/action_writer.hpp"
#include "ami/session.hpp"
#include "ami/time_text.hpp"

namespace telquist::ami {

namespace {

// A missing key and an empty value look the same here. The view points into `message`, which must
// outlive it.
std::string_view ValueOf(const Message& message, std::string_view key) {
  const auto it = message.find(key);
  return it == message.end() ? std::string_view() : std::string_view(it->second);
}

// Actions are built outside coroutines (g++ 12 temporaries: see CONTRIBUTING.md).
Message PlainLogin(const std::string& username, const std::string& password) {
  return {{"Action", "Login"}, {"Username", username}, {"Secret", password}};
}

Message ChallengeAction() {
  return {{"Action", "Challenge"}, {"AuthType", "MD5"}};
}

Message KeyLogin(const std::string& username, std::string key) {
  return {
      {"Action", "Login"}, {"AuthType", "MD5"}, {"Username", username}, {"Key", std::move(key)}};
}

// Either header is enough, and both are compared with exact case.
bool Accepted(const Message& reply) {
  return ValueOf(reply, "Response") == "Success" ||
         ValueOf(reply, "Message") == "Authentication accepted";
}

}  // namespace

// Takes the next complete message as the reply without matching an "ActionID", so only one action
// may be under way. It shares the parser and stream with Read, which must not run yet.
asio::awaitable<std::expected<Message, std::string>> Session::exchange(
    const Message& action, const deadline::Watchdog& watchdog) {
  auto bytes = WriteAction(action);
  if (!bytes) co_return std::unexpected(bytes.error().Text());
  if (const auto writeError = co_await stream_.Write(asio::buffer(*bytes))) {
    co_return std::unexpected(watchdog.Reason(writeError));
  }
  Message reply;
  for (;;) {
    // The parser is asked before the socket, since an earlier read may already have brought the
    // whole reply; reading first could wait for bytes that never come.
    const auto result = parser_.Next(reply);
    if (result == Parser::Result::kMessage) co_return reply;
    if (result == Parser::Result::kError) co_return std::unexpected(parser_.ErrorText());
    std::array<char, 4096> buffer{};
    auto [ec, n] = co_await stream_.ReadSome(asio::buffer(buffer));
    if (ec) co_return std::unexpected(watchdog.Reason(ec));
    // Read stamps messages left over in the parser with this time until its own first read.
    received_ = Rfc3339Nano(std::chrono::system_clock::now());
    parser_.Feed(std::string_view(buffer.data(), n));
  }
}

asio::awaitable<std::optional<std::string>> Session::LogIn(const std::string& username,
                                                           const std::string& password, Auth auth,
                                                           Duration limit) {
  // One watchdog spans both exchanges: of a 10 s limit, a challenge that takes 7 s leaves 3 s for
  // the login.
  deadline::Watchdog watchdog(executor_, limit, [this] { stream_.Close(); });
  Message login = PlainLogin(username, password);
  if (auth == Auth::kMd5) {
    const Message ask = ChallengeAction();
    auto challenge = co_await exchange(ask, watchdog);
    if (!challenge) co_return std::move(challenge.error());
    // Without the check for the key, a reply lacking "Challenge" would yield a login key made from
    // empty text.
    if (ValueOf(*challenge, "Response") != "Success" || !challenge->contains("Challenge")) {
      co_return "Challenge refused: " + std::string(ValueOf(*challenge, "Message"));
    }
    // Replaces the login that holds the password, so only the key made from it is written.
    login = KeyLogin(username, ChallengeKey(ValueOf(*challenge, "Challenge"), password));
  }
  auto reply = co_await exchange(login, watchdog);
  if (!reply) co_return std::move(reply.error());
  if (Accepted(*reply)) co_return std::nullopt;
  // A refusal without a "Message" returns empty text, which is still a failure: callers must test
  // the optional, not the string.
  co_return std::string(ValueOf(*reply, "Message"));
}

}  // namespace telquist::ami
