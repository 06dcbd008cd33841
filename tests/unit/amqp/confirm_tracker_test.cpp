#include "amqp/confirm_tracker.hpp"

#include <gtest/gtest.h>

namespace telquist::amqp {
namespace {

using Confirmations = std::vector<Confirmation>;

TEST(ConfirmTracker, ReleasesInPublishOrder) {
  ConfirmTracker tracker;
  for (int i = 0; i < 5; ++i)
    tracker.Publish();
  Confirmations out;

  tracker.Settle(3, false, false, out);  // ahead of 1 and 2: held back
  EXPECT_TRUE(out.empty());
  tracker.Settle(2, true, true, out);  // multiple: 1 and 2, then the held 3
  EXPECT_EQ(out, (Confirmations{{1, true}, {2, true}, {3, false}}));
  out.clear();

  tracker.Settle(2, false, false, out);  // already settled: ignored
  tracker.Settle(9, false, true, out);   // never published: ignored
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(tracker.Outstanding(), 2u);

  tracker.Settle(5, true, true, out);
  EXPECT_EQ(out, (Confirmations{{4, true}, {5, true}}));
  EXPECT_EQ(tracker.Outstanding(), 0u);
}

TEST(ConfirmTracker, ChannelCloseRefusesWhatIsStillWaiting) {
  ConfirmTracker tracker;
  for (int i = 0; i < 4; ++i)
    tracker.Publish();
  Confirmations out;
  tracker.Settle(3, false, true, out);  // 3 acknowledged, but 1 and 2 are not yet
  tracker.FailOutstanding(out);
  EXPECT_EQ(out, (Confirmations{{1, false}, {2, false}, {3, true}, {4, false}}));
  out.clear();
  tracker.FailOutstanding(out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace telquist::amqp
