#include "amqp/error.hpp"

#include <gtest/gtest.h>

namespace telquist::amqp {
namespace {

TEST(AmqpError, WritesCodeAndQuotedReason) {
  const Error error = AmqpError(404, "NOT_FOUND - no exchange 'x' in vhost '/'");
  EXPECT_EQ(error.code, 404);
  EXPECT_EQ(error.text, R"(Exception (404) Reason: "NOT_FOUND - no exchange 'x' in vhost '/'")");
}

}  // namespace
}  // namespace telquist::amqp
