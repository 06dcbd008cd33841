/*
 * Checks the metrics endpoint piece by piece: choosing an answer by path, method and health,
 * parsing the listen address, and rendering the counters as Prometheus text. The rendering test
 * fills a Metrics object and the peer state by hand, renders them once, and lets Families split
 * the text while it checks that each sample sits under the right heading. Whole sample lines are
 * then compared, which fixes names, labels and number formatting together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "component/metrics/metrics.hpp"
#include "component/metrics/render.hpp"
#include "metrics/exposition.hpp"

namespace telquist::metrics {
namespace {

http::Request Get(std::string_view method, std::string_view path) {
  return http::Request{method, path, path, 1};
}

TEST(Route, AnswersEachPathAndMethod) {
  struct Case {
    std::string method, path;
    Health health;
    int status;
    std::string body;
  };
  // An empty string means that nothing is wrong with that part. The first field turns /healthz to
  // 503; the other two affect /readyz, which lists each reason on its own line, so a lost broker
  // or PBX leaves /healthz at 200.
  const Health well;
  const Health stuck{"processing loop not running", "", ""};
  const Health brokerDown{"", "broker not connected", ""};
  const Health bothDown{"", "broker not connected", "PBX not logged in"};
  // The path is judged before the method: POST to an unknown path gives 404, while POST to
  // /metrics gives 405. Both match exactly, so a trailing slash, an upper-case path or a
  // lower-case method is refused.
  const std::vector<Case> cases = {
      {"GET", "/metrics", well, 200, "# the text\n"},
      {"GET", "/healthz", well, 200, "ok\n"},
      {"GET", "/healthz", stuck, 503, "processing loop not running\n"},
      {"GET", "/healthz", bothDown, 200, "ok\n"},
      {"GET", "/readyz", well, 200, "ready\n"},
      {"GET", "/readyz", brokerDown, 503, "broker not connected\n"},
      {"GET", "/readyz", bothDown, 503, "broker not connected\nPBX not logged in\n"},
      {"GET", "/", well, 404, "not found\n"},
      {"GET", "/metrics/", well, 404, "not found\n"},
      {"GET", "/METRICS", well, 404, "not found\n"},
      {"POST", "/nothing", well, 404, "not found\n"},
      {"POST", "/metrics", well, 405, "method not allowed\n"},
      {"HEAD", "/healthz", well, 405, "method not allowed\n"},
      {"get", "/readyz", well, 405, "method not allowed\n"},
  };
  for (const Case& c : cases) {
    const http::Response response =
        Route(Get(c.method, c.path), c.health, [] { return std::string("# the text\n"); });
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.path;
  }
  const auto metrics = Route(Get("GET", "/metrics"), well, [] { return std::string(); });
  EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4; charset=utf-8");
}

TEST(ParseListen, TakesAddressAndPortOnly) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"127.0.0.1:9464", "127.0.0.1:9464"}, {"0.0.0.0:0", "0.0.0.0:0"},
      {"localhost:80", "127.0.0.1:80"},     {"[::1]:9464", "[::1]:9464"},
      {"[::]:65535", "[::]:65535"},
  };
  for (const auto& [text, endpoint] : good) {
    auto parsed = ParseListen(text);
    ASSERT_TRUE(parsed) << text;
    std::ostringstream shown;
    shown << *parsed;
    EXPECT_EQ(shown.str(), endpoint);
  }
  // Host and port are both required, 65536 is one past the largest port, IPv6 needs brackets and
  // IPv4 must not have them. A host name such as example.com is refused.
  for (const char* bad :
       {"9464", ":9464", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1",
        "127.0.0.1:94x", "::1:9464", "[127.0.0.1]:1", "example.com:9464", "[::1]9464"}) {
    auto parsed = ParseListen(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().Text(), std::string("invalid metrics.listen \"") + bad +
                                         "\": want host:port, the host an IP address or localhost");
  }
}

// The families of a text, in order, with the samples of each: every sample belongs to the
// family whose HELP and TYPE came last, under the family's name or a histogram's suffixes.
std::map<std::string, std::vector<std::string>> Families(const std::string& text,
                                                         std::vector<std::string>& order) {
  std::map<std::string, std::vector<std::string>> families;
  std::istringstream lines(text);
  std::string line, family, type;
  while (std::getline(lines, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      // The name runs from offset 7, just past the prefix, to the next space: telquist_devices is
      // 16 characters, so its space is found at 23, and 23 - 7 gives the length.
      family = line.substr(7, line.find(' ', 7) - 7);
      order.push_back(family);
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      EXPECT_EQ(line.substr(7, family.size()), family);
      type = line.substr(8 + family.size());
      continue;
    }
    const std::string name = line.substr(0, line.find_first_of("{ "));
    const bool histogramPart =
        type == "histogram" &&
        (name == family + "_bucket" || name == family + "_sum" || name == family + "_count");
    EXPECT_TRUE(name == family || histogramPart) << line;
    // Filed under the current family, not the sample's own name, so a histogram's buckets, sum and
    // count stay together in written order. A family with no samples appears in order but gets no
    // entry here.
    families[family].push_back(line);
  }
  return families;
}

TEST(Render, ShowsEveryFamilyWithItsSamples) {
  Metrics metrics;
  metrics.brokerConnects.Inc();
  metrics.published.For("EV_PBX_DEVICE_STATUS").Inc(3);
  // 300 microseconds lies above the 0.0001 bound and within 0.0005; 20 seconds is past the last
  // finite bound of 10, so it shows only under +Inf. Together they sum to 20.0003 seconds.
  metrics.confirmRoundTrip.Observe(std::chrono::microseconds(300));
  metrics.confirmRoundTrip.Observe(std::chrono::seconds(20));
  // Five forwarded less three taken leaves the stream depth of 2 expected below; in the same way,
  // 3 queued less 1 dispatched matches the AMI queue depth of 2.
  metrics.eventsForwarded.Inc(5);
  metrics.eventsTaken.Inc(3);
  metrics.devicesByStatus = [] { return StatusCounts{{"IDLE", 2}, {"TALKING", 1}}; };
  ami::ClientStats ami;
  ami.messagesRead = 10;
  ami.messagesIgnored = 7;
  ami.queued = 3;
  ami.dispatched = 1;
  ami.loginsRefused = 2;
  const std::string text = Render(
      metrics, "v1.2.3", PeerState{.brokerConnected = true, .pbxLoggedIn = false, .ami = &ami});

  std::vector<std::string> order;
  const auto families = Families(text, order);
  for (const char* name : {"telquist_build_info",
                           "telquist_broker_connected",
                           "telquist_pbx_logged_in",
                           "telquist_broker_connects_total",
                           "telquist_pbx_logins_total",
                           "telquist_ami_messages_read_total",
                           "telquist_ami_messages_ignored_total",
                           "telquist_call_events_total",
                           "telquist_requests_answered_total",
                           "telquist_requests_undecodable_total",
                           "telquist_requests_oversized_total",
                           "telquist_requests_stray_total",
                           "telquist_messages_published_total",
                           "telquist_messages_confirmed_total",
                           "telquist_messages_refused_total",
                           "telquist_messages_republished_total",
                           "telquist_confirmation_round_trip_seconds",
                           "telquist_event_to_confirmation_seconds",
                           "telquist_event_stream_depth",
                           "telquist_ami_queue_depth",
                           "telquist_handoff_waiting",
                           "telquist_devices",
                           "telquist_rebuilds_total",
                           "telquist_self_check_corrections_total",
                           "process_cpu_seconds_total",
                           "process_resident_memory_bytes",
                           "process_open_fds",
                           "process_start_time_seconds"}) {
    // Needs at least one sample in each family, since Families makes no entry for a bare heading.
    // The process figures vary from run to run, so only their presence is checked.
    EXPECT_TRUE(families.contains(name)) << name;
  }
  const auto has = [&](const std::string& family, const std::string& sample) {
    const auto it = families.find(family);
    return it != families.end() &&
           std::find(it->second.begin(), it->second.end(), sample) != it->second.end();
  };
  EXPECT_TRUE(has("telquist_build_info", "telquist_build_info{version=\"v1.2.3\"} 1"));
  EXPECT_TRUE(has("telquist_broker_connected", "telquist_broker_connected 1"));
  EXPECT_TRUE(has("telquist_pbx_logged_in", "telquist_pbx_logged_in 0"));
  EXPECT_TRUE(has("telquist_broker_connects_total",
                  "telquist_broker_connects_total{outcome=\"success\"} 1"));
  EXPECT_TRUE(has("telquist_pbx_logins_total", "telquist_pbx_logins_total{outcome=\"refused\"} 2"));
  EXPECT_TRUE(has("telquist_ami_messages_ignored_total", "telquist_ami_messages_ignored_total 7"));
  EXPECT_TRUE(has("telquist_messages_published_total",
                  "telquist_messages_published_total{opcode=\"EV_PBX_DEVICE_STATUS\"} 3"));
  // Nothing counted this opcode, yet it must show at 0: known label values are present from the
  // start. The Hangup sample below follows the same rule.
  EXPECT_TRUE(has("telquist_messages_published_total",
                  "telquist_messages_published_total{opcode=\"EV_PBX_FULLINFO\"} 0"));
  EXPECT_TRUE(has("telquist_call_events_total", "telquist_call_events_total{event=\"Hangup\"} 0"));
  EXPECT_TRUE(has("telquist_event_stream_depth", "telquist_event_stream_depth 2"));
  EXPECT_TRUE(has("telquist_ami_queue_depth", "telquist_ami_queue_depth 2"));
  EXPECT_TRUE(has("telquist_devices", "telquist_devices{status=\"TALKING\"} 1"));

  // The order is 16 finite buckets at 0 to 15, +Inf at 16, then the sum and the count. Buckets are
  // cumulative: the one observation within 0.0005 is still 1 at le="10", and +Inf equals the count
  // of 2.
  const auto& buckets = families.at("telquist_confirmation_round_trip_seconds");
  EXPECT_EQ(buckets.front(), "telquist_confirmation_round_trip_seconds_bucket{le=\"0.0001\"} 0");
  EXPECT_EQ(buckets[2], "telquist_confirmation_round_trip_seconds_bucket{le=\"0.0005\"} 1");
  EXPECT_EQ(buckets[15], "telquist_confirmation_round_trip_seconds_bucket{le=\"10\"} 1");
  EXPECT_EQ(buckets[16], "telquist_confirmation_round_trip_seconds_bucket{le=\"+Inf\"} 2");
  EXPECT_EQ(buckets[17], "telquist_confirmation_round_trip_seconds_sum 20.0003");
  EXPECT_EQ(buckets[18], "telquist_confirmation_round_trip_seconds_count 2");
  // No family twice.
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), order.size());
}

// Backslash, quote and newline each become two characters, so the seven input characters give ten,
// all on one line.
TEST(Exposition, EscapesLabelValues) {
  EXPECT_EQ(EscapeLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
}

}  // namespace
}  // namespace telquist::metrics
