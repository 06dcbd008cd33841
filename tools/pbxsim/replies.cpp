/*
 * Builds the text of AMI answers from header blocks. Short replies start from Response, gain their
 * own headers and end in Take. Longer ones gather several blocks in one string: a listing opens
 * with ListStart, adds its events and closes with ListComplete, all under the same ActionID so
 * that a client can match them to its request. Nothing is kept between calls; listings read the
 * switchboard as it stands.
 */
#include "replies.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

namespace telquist::pbxsim {

namespace {

// Returned as an open block so that callers can chain their own headers behind these two. An empty
// actionId leaves the ActionID header out.
Block Response(std::string_view response, std::string_view actionId) {
  Block block;
  block.Add("Response", response).AddIfSet("ActionID", actionId);
  return block;
}

// "EventList: start" tells the client that events follow until one says "EventList: Complete", so
// each use needs a matching ListComplete.
Block ListStart(std::string_view actionId, std::string_view message) {
  Block block = Response("Success", actionId);
  block.Add("EventList", "start").Add("Message", message);
  return block;
}

// `items` counts the events between the start response and this one, leaving out both.
std::string ListComplete(std::string_view event, std::string_view actionId, std::size_t items) {
  Block block;
  block.Add("Event", event)
      .AddIfSet("ActionID", actionId)
      .Add("EventList", "Complete")
      .Add("ListItems", std::to_string(items));
  return std::move(block).Take();
}

// Seconds and milliseconds are printed apart. Flooring to seconds keeps %S from adding a fraction
// of its own, and {:03} keeps leading zeros: 42 ms past 10:15:07 gives 10:15:07.042, not
// 10:15:07.42. The offset can be fixed text because the time is formatted in UTC.
std::string EventTime() {
  const auto now =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto millis = now.time_since_epoch().count() % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}+0000",
                     std::chrono::floor<std::chrono::seconds>(now), millis);
}

// Uses the steady clock, so setting the system time does not disturb it. Part seconds are dropped
// and hours do not wrap: 3725 s gives 01:02:05, 360000 s gives 100:00:00.
std::string Duration(std::chrono::steady_clock::time_point since) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since)
          .count();
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

}  // namespace

// The response comes first in the string, so a client has its answer before the two events.
std::string LoginAccepted(std::string_view actionId, std::string_view username,
                          std::int64_t uptime) {
  std::string out;
  Response("Success", actionId).Add("Message", "Authentication accepted").AppendTo(out);
  Block()
      .Add("Event", "FullyBooted")
      .Add("Privilege", "system,all")
      .Add("Uptime", std::to_string(uptime))
      .Add("LastReload", std::to_string(uptime))
      .Add("Status", "Fully Booted")
      .AppendTo(out);
  // Read once so that EventTV and SessionTV carry the same time.
  const std::string now = EventTime();
  Block()
      .Add("Event", "SuccessfulAuth")
      .Add("Privilege", "security,all")
      .Add("EventTV", now)
      .Add("Severity", "Informational")
      .Add("Service", "AMI")
      .Add("EventVersion", "1")
      .Add("AccountID", username)
      .Add("SessionID", "0x7f144c00ae10")
      .Add("LocalAddress", "IPV4/TCP/127.0.0.1/5038")
      .Add("RemoteAddress", "IPV4/TCP/127.0.0.1/55080")
      .Add("UsingPassword", "0")
      .Add("SessionTV", now)
      .AppendTo(out);
  return out;
}

std::string LoginRefused(std::string_view actionId) {
  return Response("Error", actionId).Add("Message", "Authentication failed").Take();
}

std::string Goodbye(std::string_view actionId) {
  return Response("Goodbye", actionId).Add("Message", "Thanks for all the fish.").Take();
}

// The caller has to keep the challenge, since the key of the login that follows is checked against
// the same digits.
std::string ChallengeReply(std::string_view actionId, std::string_view challenge) {
  return Response("Success", actionId).Add("Challenge", challenge).Take();
}

std::string MustSpecifyAuthType(std::string_view actionId) {
  return Response("Error", actionId).Add("Message", "Must specify AuthType").Take();
}

// Both parts come from one clock reading, and {:06} keeps the leading zeros: 5000042 microseconds
// give 5.000042, not 5.42.
std::string Pong(std::string_view actionId) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return Response("Success", actionId)
      .Add("Ping", "Pong")
      .Add("Timestamp", fmt::format("{}.{:06}", micros / 1000000, micros % 1000000))
      .Take();
}

std::string AuthenticationRequired(std::string_view actionId) {
  return Response("Error", actionId).Add("Message", "Authentication Required").Take();
}

std::string UnknownCommand(std::string_view actionId) {
  return Response("Error", actionId).Add("Message", "Invalid/unknown command").Take();
}

std::string UnknownEndpoint(std::string_view number, std::string_view actionId) {
  // The PBX ends this one message with LF, CR LF, CR LF.
  return Response("Error", actionId)
      .Add("Message", fmt::format("Unable to retrieve endpoint {}\n", number))
      .Take();
}

std::string MissingEndpointParameter(std::string_view actionId) {
  return Response("Error", actionId).Add("Message", "Endpoint parameter missing.").Take();
}

std::string EndpointDetail(const Switchboard& board, const Endpoint& endpoint,
                           std::string_view actionId) {
  std::string out;
  ListStart(actionId, "Following are Events for each object associated with the Endpoint")
      .AppendTo(out);
  const std::string contact = board.ContactOf(endpoint);
  Block()
      .Add("Event", "EndpointDetail")
      .AddIfSet("ActionID", actionId)
      .Add("ObjectType", "endpoint")
      .Add("ObjectName", endpoint.number)
      .Add("Context", "internal")
      .Add("Aors", endpoint.number)
      .Add("Callerid", fmt::format("\"{}\" <{}>", endpoint.name, endpoint.number))
      .Add("Allow", "(ulaw)")
      .Add("DtmfMode", "rfc4733")
      .Add("DeviceState", DeviceStateText(board.DeviceState(endpoint.number)))
      .Add("ActiveChannels", std::to_string(board.ActiveChannels(endpoint.number)))
      .AppendTo(out);
  Block()
      .Add("Event", "AorDetail")
      .AddIfSet("ActionID", actionId)
      .Add("ObjectType", "aor")
      .Add("ObjectName", endpoint.number)
      .Add("MaxContacts", "1")
      .Add("Contacts", fmt::format("{}/{}", endpoint.number, contact))
      .Add("TotalContacts", "1")
      .Add("ContactsRegistered", "0")
      .Add("EndpointName", endpoint.number)
      .AppendTo(out);
  // An unreachable contact is still listed and still counted in TotalContacts above; its loss
  // shows in Status.
  Block()
      .Add("Event", "ContactStatusDetail")
      .AddIfSet("ActionID", actionId)
      .Add("AOR", endpoint.number)
      .Add("URI", contact)
      .Add("UserAgent", "")
      .Add("RegExpire", "0")
      .Add("Status", board.Reachable(endpoint.number) ? "NonQualified" : "Unreachable")
      .Add("RoundtripUsec", "N/A")
      .Add("EndpointName", endpoint.number)
      .AppendTo(out);
  // The 3 stands for the event blocks written above and has to change when one is added or
  // removed.
  out.append(ListComplete("EndpointDetailComplete", actionId, 3));
  return out;
}

// With no endpoints the answer is still a start response and a completion, with ListItems 0.
// Contacts ends in a comma here, unlike in EndpointDetail.
std::string EndpointList(const Switchboard& board, std::string_view actionId) {
  std::string out;
  ListStart(actionId, "A listing of Endpoints follows, presented as EndpointList events")
      .AppendTo(out);
  for (const Endpoint& endpoint : board.Endpoints()) {
    Block()
        .Add("Event", "EndpointList")
        .AddIfSet("ActionID", actionId)
        .Add("ObjectType", "endpoint")
        .Add("ObjectName", endpoint.number)
        .Add("Transport", "")
        .Add("Aor", endpoint.number)
        .Add("Auths", "")
        .Add("OutboundAuths", "")
        .Add("Contacts", fmt::format("{}/{},", endpoint.number, board.ContactOf(endpoint)))
        .Add("DeviceState", DeviceStateText(board.DeviceState(endpoint.number)))
        .Add("ActiveChannels", std::to_string(board.ActiveChannels(endpoint.number)))
        .AppendTo(out);
  }
  out.append(ListComplete("EndpointListComplete", actionId, board.Endpoints().size()));
  return out;
}

// The board lists pointers to channels that scenes own, so the whole listing is built in one go,
// without suspending, while those channels are sure to exist. BridgeId is empty for a channel that
// has left its bridge.
std::string ChannelList(const Switchboard& board, std::string_view actionId) {
  std::string out;
  ListStart(actionId, "Channels will follow").AppendTo(out);
  for (const Channel* channel : board.Channels()) {
    Block block;
    block.Add("Event", "CoreShowChannel").AddIfSet("ActionID", actionId);
    AddChannel(block, *channel);
    block.Add("Application", channel->application)
        .Add("ApplicationData", channel->applicationData)
        .Add("Duration", Duration(channel->created))
        .Add("BridgeId", channel->bridgeId);
    std::move(block).AppendTo(out);
  }
  out.append(ListComplete("CoreShowChannelsComplete", actionId, board.Channels().size()));
  return out;
}

}  // namespace telquist::pbxsim
