// The AMI client against the simulator over TLS and with the challenge login.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ami/challenge.hpp"
#include "ami/client.hpp"
#include "link.hpp"
#include "server.hpp"
#include "support/inbox.hpp"
#include "support/run_async.hpp"
#include "support/test_certs.hpp"

namespace telquist::pbxsim {
namespace {

using namespace std::chrono_literals;
using telquist::testing::Inbox;
using telquist::testing::RunAsync;

// Longest wait for one inbox entry. It exceeds the 2 s connect timeout set in Options, so a failed
// connect can be reported before a wait runs out.
constexpr auto kWait = 5s;

TEST(ChallengeKeyTest, IsTheHexMd5OfTheChallengeAndTheSecret) {
  // md5("840415273" "s3cret"), as the PBX computes it.
  EXPECT_EQ(ami::ChallengeKey("840415273", "s3cret"), "d7994fd8cd10e2224514d095d0fd3f7b");
}

// The simulator in this process, over TLS after ServeTls, and one client of it.
class SecureLoginTest : public ::testing::Test {
 protected:
  // Made once for the suite and shared through the static member; the tests only read the paths in
  // it.
  static void SetUpTestSuite() { certs = telquist::testing::MakeTestCerts(); }

  SecureLoginTest()
      : board({{"101", "Alice"}, {"102", "Bob"}}),
        lines(io.get_executor()),
        errors(io.get_executor()) {
    // Built in the body, after the initializer list, because the log callback puts into lines.
    // Port 0 lets the system pick a free port, which Options reads back.
    server.emplace(io.get_executor(),
                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), board,
                   Credentials{"telquist", "s3cret"},
                   [this](std::string_view line) { lines.Put(std::string(line)); });
  }

  // Call this before Run, which starts the server. A context that could not be made leaves through
  // the assertion, before it is dereferenced.
  void ServeTls() {
    auto context = MakeServerContext(TlsFiles{certs->serverCert, certs->serverKey});
    ASSERT_TRUE(context.has_value()) << context.error();
    server->UseTls(std::move(*context));
  }

  // Host, auth and tls keep their defaults; ExpectRefusal relies on the default host being
  // 127.0.0.1.
  ami::ClientOptions Options(std::string secret = "s3cret") const {
    ami::ClientOptions options;
    options.port = std::to_string(server->LocalEndpoint().port());
    options.username = "telquist";
    options.password = std::move(secret);
    options.connectTimeout = 2s;
    return options;
  }

  // With an empty serverName the certificate is expected to match the address connected to,
  // otherwise the name given.
  static tls::ClientOptions Trusting(std::string caFile, std::string serverName = {}) {
    tls::ClientOptions tls;
    tls.caFile = std::move(caFile);
    tls.serverName = std::move(serverName);
    return tls;
  }

  // Runs `body` with a client of `options` connecting; failures are recorded with their detail.
  void Run(ami::ClientOptions options, std::function<asio::awaitable<void>()> body) {
    // The server listens and the error hook is in place before Connect, so the first attempt finds
    // a peer and its failure is not missed.
    server->Start();
    client = ami::Client::Create(io.get_executor(), std::move(options));
    client->AddErrorHook([this](const std::string& reason) {
      const std::string& detail = client->FailureDetail();
      // A wrong secret comes without detail and stays one plain sentence, while a failed handshake
      // reads "reason / detail", the form ExpectRefusal looks for.
      errors.Put(detail.empty() ? reason : reason + " / " + detail);
    });
    client->Connect();
    RunAsync(io, std::move(body), [this] {
      client->Stop();
      server->Close();
    });
  }

  void ExpectLogin(ami::ClientOptions options) {
    Run(std::move(options), [&]() -> asio::awaitable<void> {
      EXPECT_EQ(co_await lines.Next(kWait),
                std::optional<std::string>("login accepted for telquist"));
      EXPECT_TRUE(client->Connected());
    });
  }

  // Refused before any byte of AMI: the reason names the host, the port and what was wrong.
  void ExpectRefusal(ami::ClientOptions options, std::string why) {
    // Built before options is moved into Run, since it needs options.port.
    const std::string reason =
        "AMI Reconnect failed / TLS handshake failed with 127.0.0.1:" + options.port +
        ": certificate verify failed";
    Run(std::move(options), [&]() -> asio::awaitable<void> {
      const auto error = co_await errors.Next(kWait);
      CO_ASSERT_TRUE(error.has_value());
      // Only both ends of the text are compared; what the TLS library puts between them is left
      // open.
      EXPECT_TRUE(error->starts_with(reason)) << *error;
      EXPECT_TRUE(error->ends_with(why)) << *error;
      EXPECT_FALSE(client->Connected());
    });
  }

  static inline std::optional<telquist::testing::TestCerts> certs;
  // Declared first and so destroyed last: the server, the client and the inboxes all use its
  // executor.
  asio::io_context io;
  Switchboard board;
  std::optional<Server> server;
  std::shared_ptr<ami::Client> client;
  Inbox<std::string> lines;
  Inbox<std::string> errors;
};

TEST_F(SecureLoginTest, TlsLogsInToTheAddressItsCertificateNames) {
  ServeTls();
  auto options = Options();
  options.tls = Trusting(certs->caFile);
  ExpectLogin(options);
}

TEST_F(SecureLoginTest, TlsLogsInToTheServerNameGiven) {
  ServeTls();
  auto options = Options();
  options.tls = Trusting(certs->caFile, "localhost");
  ExpectLogin(options);
}

// The server's certificate was not issued by otherCa, so the chain cannot be completed.
TEST_F(SecureLoginTest, TlsRefusesACertificateFromAnotherAuthority) {
  ServeTls();
  auto options = Options();
  options.tls = Trusting(certs->otherCa);
  ExpectRefusal(options, "unable to get local issuer certificate");
}

// The authority is the right one here, so the name alone causes the refusal.
TEST_F(SecureLoginTest, TlsRefusesACertificateForAnotherName) {
  ServeTls();
  auto options = Options();
  options.tls = Trusting(certs->caFile, "pbx.example");
  ExpectRefusal(options, "hostname mismatch");
}

TEST_F(SecureLoginTest, ChallengeLoginWithTheRightSecret) {
  auto options = Options();
  options.auth = ami::Auth::kMd5;
  ExpectLogin(options);
}

TEST_F(SecureLoginTest, ChallengeLoginOverTls) {
  ServeTls();
  auto options = Options();
  options.auth = ami::Auth::kMd5;
  options.tls = Trusting(certs->caFile);
  ExpectLogin(options);
}

// Checks both sides of the refusal. The two texts sit in separate inboxes, so the order in which
// they arrived does not matter.
TEST_F(SecureLoginTest, ChallengeLoginWithAWrongSecretIsRefused) {
  auto options = Options("wrong");
  options.auth = ami::Auth::kMd5;
  Run(options, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await errors.Next(kWait),
              std::optional<std::string>("Asterisk login error: Authentication failed"));
    EXPECT_EQ(co_await lines.Next(kWait), std::optional<std::string>("login refused for telquist"));
  });
}

}  // namespace
}  // namespace telquist::pbxsim
