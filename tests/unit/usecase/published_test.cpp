// What the service publishes for the recorded simple calls and the simulator's calls, compared
// byte for byte, in order, with what it published for them before statuses were derived from the
// PBX's channels. Set TELQUIST_RECORD_PUBLISHED to a folder to write the outputs there instead.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "call.hpp"
#include "replay.hpp"
#include "support/ami_capture.hpp"
#include "support/read_file.hpp"
#include "switchboard.hpp"

namespace telquist::usecase {
namespace {

using testing::ParseSession;
using testing::ReadFixture;
using testing::Replay;

// Two calls that overlap on 101, as the simulator writes them, then a third on the other pair.
std::string SimulatorCalls() {
  pbxsim::Switchboard board({{"101", "Alice"}, {"102", "Bob"}, {"103", "Carol"}});
  const auto& phones = board.Endpoints();
  std::string out;
  {
    pbxsim::Call first(board, phones[0], phones[1]);
    pbxsim::Call second(board, phones[2], phones[0]);
    out += first.Dial();
    out += first.Answer();
    out += second.Dial();
    out += second.Answer();
    out += second.HangUp();
    out += first.HangUp();
  }
  pbxsim::Call third(board, phones[1], phones[2]);
  out += third.Dial();
  out += third.Answer();
  out += third.HangUp();
  return out;
}

std::string SessionBytes(const std::string& name) {
  if (name == "simulator") return SimulatorCalls();
  return telquist::testing::ReadCapture(name);
}

std::string Expected(const std::string& name) {
  if (name == "load-200-calls")
    return telquist::testing::ReadFile(TELQUIST_LOAD_PUBLISHED_UNPACKED);
  return ReadFixture("published/" + name + ".txt");
}

TEST(PublishedAsBefore, SimpleCallsByteForByteInOrder) {
  const char* record = std::getenv("TELQUIST_RECORD_PUBLISHED");
  for (const std::string name :
       {"call-answered", "call-busy", "two-calls-overlap", "load-200-calls", "simulator"}) {
    SCOPED_TRACE(name);
    Replay replay;
    replay.FeedAll(ParseSession(SessionBytes(name)));
    const std::string got = replay.Published();
    if (record != nullptr) {
      std::ofstream(std::string(record) + "/" + name + ".txt", std::ios::binary) << got;
      continue;
    }
    const std::string want = Expected(name);
    EXPECT_EQ(got.size(), want.size());
    // Line by line, so that a difference shows where it starts.
    std::size_t line = 1;
    std::size_t at = 0;
    while (at < got.size() && at < want.size()) {
      const std::size_t gotEnd = got.find('\n', at);
      const std::size_t wantEnd = want.find('\n', at);
      if (got.compare(at, gotEnd - at, want, at, wantEnd - at) != 0) {
        ADD_FAILURE() << "line " << line << "\n got: " << got.substr(at, gotEnd - at)
                      << "\nwant: " << want.substr(at, wantEnd - at);
        break;
      }
      at = gotEnd + 1;
      ++line;
    }
    EXPECT_TRUE(replay.warnings.empty()) << replay.warnings.front();
  }
}

}  // namespace
}  // namespace telquist::usecase
