#pragma once
// What the component reads of the answers to its own actions: their messages are built with these
// keys only, so an answer costs what the service uses of it, whatever the PBX sends.

#include "ami/client.hpp"

namespace telquist::asterisk {

// A response read for its "Response" alone (PJSIPShowEndpoint, and PJSIPShowEndpoints for the
// endpoint walk).
ami::AnswerKeys ResponseKeys();
// CoreShowChannels: the response and each CoreShowChannel with what a channel's status is derived
// from, for the rebuild after a login and the self-check alike. Also the filter of the handlers of
// those events, so it holds what the client matches an answer by ("ActionID", "EventList").
ami::AnswerKeys ChannelListKeys();
// An EndpointList event of the endpoint walk: its endpoint's name.
ami::AnswerKeys EndpointListKeys();
// PJSIPShowEndpoints after a login: the response and each endpoint's state and contacts, what
// every device's availability is taken from.
ami::AnswerKeys EndpointStateKeys();

}  // namespace telquist::asterisk
