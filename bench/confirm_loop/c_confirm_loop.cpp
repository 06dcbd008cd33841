// The confirm loop with the packaged C client, for comparison only: same flags, same output line.
// Built only when librabbitmq is installed.
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Both a library error and a close sent by the broker count as failure; `what` names the step in
// the message.
bool Ok(amqp_rpc_reply_t reply, const char* what) {
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return true;
  std::fprintf(stderr, "c_confirm_loop: %s failed\n", what);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  std::string exchange;
  long count = 0;
  long size = 0;
  // Flags are read in pairs: an unknown flag is skipped with its value, and a lone last argument
  // is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--url") url = argv[i + 1];
    if (flag == "--exchange") exchange = argv[i + 1];
    if (flag == "--count") count = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--size") size = std::strtol(argv[i + 1], nullptr, 10);
  }
  amqp_connection_info info;
  // amqp_parse_url writes into its input and leaves `info` pointing into it, so the copy must be
  // writable, end in a NUL and live until the login is done.
  std::vector<char> urlCopy(url.begin(), url.end());
  urlCopy.push_back('\0');
  // strtol gives 0 for text that is no number, so a missing or malformed count ends here too.
  if (count <= 0 || amqp_parse_url(urlCopy.data(), &info) != AMQP_STATUS_OK) {
    std::fprintf(stderr,
                 "usage: c_confirm_loop --url URI --exchange NAME --count N --size BYTES\n");
    return 2;
  }

  // This client reads a trailing "/" as the empty vhost; the loop means "/" as the others do.
  if (info.vhost == nullptr || info.vhost[0] == '\0') info.vhost = const_cast<char*>("/");
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) {
    std::fprintf(stderr, "c_confirm_loop: cannot connect\n");
    return 1;
  }
  // No channel limit of its own (0), frames up to 131072 bytes, a heartbeat of 10 seconds.
  if (!Ok(amqp_login(conn, info.vhost, 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, info.user,
                     info.password),
          "login")) {
    return 1;
  }
  amqp_channel_open(conn, 1);
  // The outcome of the latest call is kept in the connection, so it is read before the next call
  // replaces it.
  if (!Ok(amqp_get_rpc_reply(conn), "channel.open")) return 1;
  // Without confirm mode the broker sends no acks, and the wait after each publish would not end.
  amqp_confirm_select(conn, 1);
  if (!Ok(amqp_get_rpc_reply(conn), "confirm.select")) return 1;

  const std::string body(static_cast<std::size_t>(size), 'x');
  amqp_basic_properties_t properties{};
  // Only the fields flagged here are sent.
  properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  properties.content_type = amqp_cstring_bytes("application/octet-stream");
  properties.delivery_mode = 1;
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(count));
  const auto begin = Clock::now();
  for (long i = 0; i < count; ++i) {
    const auto sent = Clock::now();
    amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
    // This result covers the sending alone; the broker's verdict comes as the ack or nack awaited
    // below.
    if (amqp_basic_publish(conn, 1, amqp_cstring_bytes(exchange.c_str()),
                           amqp_cstring_bytes("confirm_loop"), 0, 0, &properties, bytes) != 0) {
      std::fprintf(stderr, "c_confirm_loop: publish failed\n");
      return 1;
    }
    amqp_frame_t frame;
    for (;;) {
      // Lets the library reuse the memory of frames already handled, which would otherwise pile up
      // over a long run.
      amqp_maybe_release_buffers(conn);
      if (amqp_simple_wait_frame(conn, &frame) != AMQP_STATUS_OK) {
        std::fprintf(stderr, "c_confirm_loop: connection lost\n");
        return 1;
      }
      // Other frames are passed over. With one message out at a time the delivery tag needs no
      // check, and a nack ends the round trip just as an ack does.
      if (frame.frame_type == AMQP_FRAME_METHOD &&
          (frame.payload.method.id == AMQP_BASIC_ACK_METHOD ||
           frame.payload.method.id == AMQP_BASIC_NACK_METHOD)) {
        break;
      }
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  // Taken before the closing handshakes, so that they do not count towards the rate.
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  std::sort(latencies.begin(), latencies.end());
  // Reads a quantile from the sorted latencies: with 200 samples, at(0.50) is index 100 and
  // at(0.99) index 198. The minimum keeps the index in range, and count > 0 means there is at
  // least one sample.
  const auto at = [&latencies](double q) {
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(q * static_cast<double>(latencies.size())))];
  };
  std::printf("msgs_per_s=%.0f p50_us=%.0f p99_us=%.0f\n", static_cast<double>(count) / seconds,
              at(0.50), at(0.99));
  return 0;
}
