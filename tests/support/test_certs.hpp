#pragma once

// Certificates for TLS tests, made when a suite starts with the openssl command (no key is kept in
// the repository): a test authority, a server certificate it signed for "localhost" and
// 127.0.0.1, and a second authority that signed nothing the server shows.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace telquist::testing {

struct TestCerts {
  std::string caFile;      // the authority that signed the server's certificate
  std::string otherCa;     // one that did not
  std::string serverCert;  // for DNS:localhost and IP:127.0.0.1
  std::string serverKey;
};

// Makes the files in a fresh folder under the system's temporary one; throws when openssl fails.
inline TestCerts MakeTestCerts() {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "telquist-certs-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path dir(pattern);
  const fs::path script = dir / "make.sh";
  std::ofstream(script) << "set -e\n"
                           "key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
                           "-out \"$1\"; }\n"
                           "key ca.key; key other.key; key server.key\n"
                           "openssl req -x509 -new -key ca.key -out ca.pem -days 2 "
                           "-subj /CN=telquist-test-ca\n"
                           "openssl req -x509 -new -key other.key -out other.pem -days 2 "
                           "-subj /CN=telquist-other-ca\n"
                           "openssl req -new -key server.key -out server.csr -subj /CN=localhost\n"
                           "echo subjectAltName=DNS:localhost,IP:127.0.0.1 > server.ext\n"
                           "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                           "-CAcreateserial -days 2 -extfile server.ext -out server.pem\n";
  const std::string command = "cd '" + dir.string() + "' && sh make.sh >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("openssl could not make the test certificates in " + dir.string());
  }
  return {(dir / "ca.pem").string(), (dir / "other.pem").string(), (dir / "server.pem").string(),
          (dir / "server.key").string()};
}

}  // namespace telquist::testing
