#pragma once
// HTTP/1.1 responses as bytes, without I/O.

#include <memory>
#include <string>
#include <string_view>

namespace telquist::http {

class EventStream;

// What a handler answers.
struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  // Set: the answer goes on after the body with what the stream is sent, until it closes or the
  // client goes (Server-Sent Events; `contentType` "text/event-stream").
  std::shared_ptr<EventStream> stream;
};

// "OK", "Not Found", ...; "Unknown" for a status this server never sends.
std::string_view StatusText(int status);

// The whole response with its head: every answer closes the connection after it (one request per
// connection keeps the server small), never lets a cache keep it, and a 405 says which method is
// allowed. A stream's answer has no length (its end is the connection's) and asks a proxy in
// front not to hold its events back.
std::string Serialize(const Response& response);

}  // namespace telquist::http
