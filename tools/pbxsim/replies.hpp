#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "switchboard.hpp"

namespace telquist::pbxsim {

// The PBX's answers to actions, byte for byte as it writes them. `actionId` is the action's
// "ActionID", or empty when it carried none (the answer then carries none either).

inline constexpr std::string_view kGreeting = "Asterisk Call Manager/11.0.0\r\n";

// The reply to an accepted Login, then the two events the PBX sends unasked after it.
std::string LoginAccepted(std::string_view actionId, std::string_view username,
                          std::int64_t uptime);
std::string LoginRefused(std::string_view actionId);
std::string Goodbye(std::string_view actionId);
std::string Pong(std::string_view actionId);
// Challenge with AuthType MD5: the decimal challenge the next Login's key is made from.
std::string ChallengeReply(std::string_view actionId, std::string_view challenge);
// Challenge without it.
std::string MustSpecifyAuthType(std::string_view actionId);
// Any action other than Login before one was accepted.
std::string AuthenticationRequired(std::string_view actionId);
std::string UnknownCommand(std::string_view actionId);

// PJSIPShowEndpoint: the endpoint's details as an event list, or the PBX's refusal of a number it
// does not know, whose message ends in a stray LF before the CR LF.
std::string EndpointDetail(const Switchboard& board, const Endpoint& endpoint,
                           std::string_view actionId);
std::string UnknownEndpoint(std::string_view number, std::string_view actionId);
std::string MissingEndpointParameter(std::string_view actionId);
// PJSIPShowEndpoints and CoreShowChannels: a listing as events, then its completion event.
std::string EndpointList(const Switchboard& board, std::string_view actionId);
std::string ChannelList(const Switchboard& board, std::string_view actionId);

}  // namespace telquist::pbxsim
