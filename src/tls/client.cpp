/*
 * Prepares and explains verified TLS connections in three stages. The context carries the trust
 * store, the client's own certificate and the demand for a valid peer; the expected name is set
 * per connection and has to be in place before the handshake that checks it. After a failed
 * handshake, the verifier's result on the same SSL object supplies the reason.
 */
#include "tls/client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <asio/ip/address.hpp>
#include <utility>

namespace telquist::tls {

std::expected<std::unique_ptr<asio::ssl::context>, std::string> MakeClientContext(
    const ClientOptions& options) {
  const auto failed = [](std::string why) {
    return std::unexpected("TLS setup failed: " + std::move(why));
  };
  // True when exactly one of the two is given.
  if (options.certFile.empty() != options.keyFile.empty()) {
    return failed("a client certificate needs both cert-file and key-file");
  }
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  // TLS 1.2 at least, whatever the system's defaults: the older versions are broken.
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  asio::error_code ec;
  // A given CA file replaces the system's trust store; it does not add to it.
  if (options.caFile.empty()) {
    context->set_default_verify_paths(ec);
    if (ec) return failed("the system trust store: " + ec.message());
  } else {
    context->load_verify_file(options.caFile, ec);
    if (ec) return failed(options.caFile + ": " + ec.message());
  }
  if (!options.certFile.empty()) {
    context->use_certificate_chain_file(options.certFile, ec);
    if (ec) return failed(options.certFile + ": " + ec.message());
    context->use_private_key_file(options.keyFile, asio::ssl::context::pem, ec);
    if (ec) return failed(options.keyFile + ": " + ec.message());
  }
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

void ExpectPeer(SSL* ssl, const std::string& name) {
  // Parsing serves only to tell an address literal from a DNS name, as certificates list the two
  // in different fields.
  asio::error_code notAddress;
  (void)asio::ip::make_address(name, notAddress);
  if (!notAddress) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    return;
  }
  // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com" cannot.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  SSL_set1_host(ssl, name.c_str());
  SSL_set_tlsext_host_name(ssl, name.c_str());
}

std::string HandshakeFailure(const SSL* ssl, std::string_view host, std::string_view port,
                             std::string_view error) {
  std::string text = "TLS handshake failed with ";
  // An IPv6 literal is bracketed to keep its colons apart from the port's: "::1" and "443" give
  // "[::1]:443".
  text +=
      host.find(':') == std::string_view::npos ? std::string(host) : "[" + std::string(host) + "]";
  text += ":" + std::string(port) + ": " + std::string(error);
  const long verified = ssl == nullptr ? X509_V_OK : SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    text += ": ";
    text += X509_verify_cert_error_string(verified);
  }
  return text;
}

}  // namespace telquist::tls
