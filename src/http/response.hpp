#pragma once
// HTTP/1.1 responses as bytes, without I/O.

#include <string>
#include <string_view>

namespace telquist::http {

// What a handler answers.
struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// "OK", "Not Found", ...; "Unknown" for a status this server never sends.
std::string_view StatusText(int status);

// The whole response with its head: every answer closes the connection after it (one request per
// connection keeps the server small), never lets a cache keep it, and a 405 says which method is
// allowed.
std::string Serialize(const Response& response);

}  // namespace telquist::http
