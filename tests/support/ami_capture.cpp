/*
 * Turns recorded AMI sessions into test input. ReadCapture supplies the raw bytes; CaptureMessages
 * splits them into maps, which EventsOf filters by event name. ReadExchanges joins the log of sent
 * actions with the received bytes by offset, and WithActionID adapts such a reply to another
 * client's action.
 */
#include "support/ami_capture.hpp"

#include "ami/parser.hpp"
#include "support/read_file.hpp"

namespace telquist::testing {

std::string ReadCapture(std::string_view name) {
  if (name == "load-200-calls") return ReadFile(TELQUIST_AMI_LOAD_CAPTURE);
  return ReadFile(std::string(TELQUIST_AMI_CAPTURES) + "/" + std::string(name) + ".txt");
}

std::vector<core::EventMap> CaptureMessages(std::string_view name) {
  const std::string text = ReadCapture(name);
  std::vector<core::EventMap> messages;
  core::EventMap current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    // A last line without CR LF runs to the end of the text; `pos` then passes the size and the
    // loop ends.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    pos = end + 2;
    if (line.empty()) {
      if (!current.empty()) messages.push_back(std::move(current));
      // Gives the moved-from map a defined, empty state before the next message.
      current.clear();
      continue;
    }
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    current.emplace(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
  }
  return messages;
}

std::vector<core::EventMap> EventsOf(const std::vector<core::EventMap>& messages,
                                     std::string_view kind) {
  std::vector<core::EventMap> out;
  for (const core::EventMap& message : messages) {
    const auto it = message.find("Event");
    if (it != message.end() && it->second == kind) out.push_back(message);
  }
  return out;
}

std::vector<Exchange> ReadExchanges(std::string_view name) {
  const std::string sent =
      ReadFile(std::string(TELQUIST_AMI_CAPTURES) + "/" + std::string(name) + ".sent.txt");
  const std::string received = ReadCapture(name);
  std::vector<Exchange> exchanges;
  std::size_t at = 0;
  // A header such as "==> x @120 SEND 45" means that 120 bytes had been received before an action
  // of 45 bytes, which follows on the next line.
  while ((at = sent.find("==> ", at)) != std::string::npos) {
    const std::size_t lineEnd = sent.find('\n', at);
    const std::string line = sent.substr(at, lineEnd - at);
    const std::size_t offsetAt = line.find(" @") + 2;
    const std::size_t bytesAt = line.find(" SEND ") + 6;
    Exchange exchange;
    exchange.offset = std::stoul(line.substr(offsetAt));
    const std::size_t length = std::stoul(line.substr(bytesAt));
    ami::Parser parser;
    parser.Feed(std::string_view(sent).substr(lineEnd + 1, length));
    parser.Next(exchange.action);
    exchanges.push_back(std::move(exchange));
    // Skips the action's bytes, so that a "==> " inside them is not taken for a header.
    at = lineEnd + 1 + length;
  }
  // With offsets 120 and 300 and 500 bytes received, the replies are 180 and 200 bytes long.
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    const std::size_t end = i + 1 < exchanges.size() ? exchanges[i + 1].offset : received.size();
    exchanges[i].reply = received.substr(exchanges[i].offset, end - exchanges[i].offset);
  }
  return exchanges;
}

std::string WithActionID(std::string reply, std::string_view capturedId,
                         std::string_view actionId) {
  const std::string from = "ActionID: " + std::string(capturedId) + "\r\n";
  const std::string to = "ActionID: " + std::string(actionId) + "\r\n";
  // Steps over the inserted text, which would otherwise match again without end if both ids were
  // equal.
  for (std::size_t at = 0; (at = reply.find(from, at)) != std::string::npos; at += to.size()) {
    reply.replace(at, from.size(), to);
  }
  return reply;
}

std::string CapturedGreeting() {
  const std::string login = ReadCapture("login-ok");
  return login.substr(0, login.find('\n') + 1);
}

}  // namespace telquist::testing
