#pragma once
// A verifying TLS client: the peer's certificate must chain to a trusted authority and carry the
// expected name (a DNS name, or an IP address literal).

#include <asio/ssl/context.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

using SSL = struct ssl_st;

namespace telquist::tls {

struct ClientOptions {
  // PEM file of the certificate authorities to trust; empty: the system's trust store.
  std::string caFile;
  // The client's own certificate chain and key (PEM), for a peer that asks for one; both or none.
  std::string certFile;
  std::string keyFile;
  // The name the peer's certificate must carry, and the one sent by server name indication;
  // empty: the host dialled.
  std::string serverName;
};

// A client context that verifies the peer against `options`' trust; a failure is
// "TLS setup failed: " and why (a file that cannot be read, a key that does not fit).
std::expected<std::unique_ptr<asio::ssl::context>, std::string> MakeClientContext(
    const ClientOptions& options);

// Asks `ssl` to verify that the peer is `name` and, for a DNS name, sends it by server name
// indication (which carries names only, never an address literal).
void ExpectPeer(SSL* ssl, const std::string& name);

// "TLS handshake failed with HOST:PORT: REASON", REASON being the handshake's error and, when
// the certificate was refused, the verifier's reason ("hostname mismatch", "self-signed
// certificate", ...).
std::string HandshakeFailure(const SSL* ssl, std::string_view host, std::string_view port,
                             std::string_view error);

}  // namespace telquist::tls
