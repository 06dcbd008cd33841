#include "handler/drift.hpp"

#include <gtest/gtest.h>

namespace telquist::handler {
namespace {

// Every way an event names a device: a channel of its endpoint in any field, the bare device,
// a caller-id or connected-line number.
TEST(NoteMentions, NamesTheEndpointOfEveryChannelAndEveryValue) {
  const core::EventMap event = {{"Event", "DialBegin"},
                                {"Channel", "PJSIP/101-00000002"},
                                {"DestChannel", "PJSIP/site-7-0000000a"},
                                {"TransfereeChannel", "Local/200@internal-00000001;2"},
                                {"Device", "PJSIP/104"},
                                {"ConnectedLineNum", "105"},
                                {"AccountCode", ""}};
  Names names;
  NoteMentions(event, names);
  for (const char* number : {"101", "site-7", "200@internal", "104", "105", "DialBegin"}) {
    EXPECT_TRUE(names.contains(number)) << number;
  }
  EXPECT_FALSE(names.contains("")) << "an empty value names nothing";
  EXPECT_FALSE(names.contains("PJSIP/101-00000002"));
}

}  // namespace
}  // namespace telquist::handler
