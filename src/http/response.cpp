/*
 * Builds an HTTP/1.1 answer as one string: status line, headers, blank line, then body, with the
 * reason phrase looked up from the status code.
 */
#include "http/response.hpp"

#include <fmt/format.h>

namespace telquist::http {

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::string Serialize(const Response& response) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", response.status,
                                StatusText(response.status), response.contentType);
  if (response.stream) {
    out += "X-Accel-Buffering: no\r\n";
  } else {
    // The size is taken in bytes from the same body that is appended last, so the two must stay in
    // step.
    out += fmt::format("Content-Length: {}\r\n", response.body.size());
  }
  out += "Cache-Control: no-store\r\nConnection: close\r\n";
  if (response.status == 405) out += "Allow: GET\r\n";
  // The blank line ends the head: a header added after it would be read as body.
  out += "\r\n";
  out += response.body;
  return out;
}

}  // namespace telquist::http
