/*
 * Writes one scrape as text into a single string, drawing on the registry, the peers' state and
 * the process's own figures. The Exposition appends to that string as it is called, so the order
 * of the calls is the order of the output and a family's header has to precede its samples. Two of
 * the queue depths are differences of running counts, and the device figures come from callbacks
 * in the registry that may be unset.
 */
#include "component/metrics/render.hpp"

#include "metrics/exposition.hpp"
#include "metrics/process.hpp"

namespace telquist::metrics {
namespace {

// a - b, or 0 when counts taken at different moments make it negative.
std::uint64_t difference(std::uint64_t a, std::uint64_t b) {
  // The operands are unsigned, so a plain subtraction would wrap: 3 - 4 would come out as
  // 18446744073709551615 instead of 0.
  return a > b ? a - b : 0;
}

// Writes one family with a sample per outcome. An outcome that has not happened yet is written
// too, with its count of 0, so its series exists from the start.
void byOutcome(Exposition& out, std::string_view name, std::string_view help,
               std::initializer_list<std::pair<std::string_view, std::uint64_t>> outcomes) {
  out.Family(name, "counter", help);
  for (const auto& [outcome, count] : outcomes)
    out.Sample(name, {{"outcome", outcome}}, count);
}

}  // namespace

// Counts are read in place as each family is written, not from a snapshot taken first. The client
// behind `peers.ami` therefore has to live until the call returns.
std::string Render(const Metrics& metrics, std::string_view version, const PeerState& peers) {
  std::string text;
  // Reserves room up front to spare reallocations while appending; a longer text still grows past
  // it.
  text.reserve(8192);
  Exposition out(text);

  out.Family("telquist_build_info", "gauge", "The service's version, as a label; always 1.");
  out.Sample("telquist_build_info", {{"version", version}}, std::uint64_t{1});

  // The peers.
  out.Gauge("telquist_broker_connected", "1 while the broker connection is up.",
            peers.brokerConnected ? 1 : 0);
  out.Gauge("telquist_pbx_logged_in", "1 while the AMI session with the PBX is logged in.",
            peers.pbxLoggedIn ? 1 : 0);
  byOutcome(out, "telquist_broker_connects_total",
            "Broker connection attempts, the first and every reconnect, by outcome.",
            {{"success", metrics.brokerConnects.value},
             {"failure", metrics.brokerConnectFailures.value}});
  // Without an AMI client the AMI families are still written, with the counts of a fresh
  // ClientStats, so no series goes missing. From the next line on, `ami` as a plain name means
  // these counts.
  const ami::ClientStats none;
  const ami::ClientStats& ami = peers.ami != nullptr ? *peers.ami : none;
  byOutcome(
      out, "telquist_pbx_logins_total",
      "AMI login attempts by outcome: logged in, refused by the PBX, or failed before a "
      "login could be asked (no connection, no greeting).",
      {{"success", ami.logins}, {"refused", ami.loginsRefused}, {"failure", ami.loginsFailed}});

  // What comes in.
  out.Counter("telquist_ami_messages_read_total", "AMI messages read from the PBX.",
              ami.messagesRead);
  out.Counter("telquist_ami_messages_ignored_total",
              "AMI messages read that nothing in the service wanted, dropped as read.",
              ami.messagesIgnored);
  out.ByLabel("telquist_call_events_total", "counter",
              "PBX call events handled by the processing loop, by event.", "event",
              metrics.callEvents);
  out.Counter("telquist_requests_answered_total",
              "Requests on the entry-point queue answered and acknowledged.",
              metrics.requestsAnswered.value);
  out.Counter("telquist_requests_undecodable_total",
              "Requests rejected because their properties could not be decoded.",
              metrics.requestsUndecodable.value);
  out.Counter("telquist_requests_oversized_total",
              "Requests rejected because their body was over the size limit.",
              metrics.requestsOversized.value);
  out.Counter("telquist_requests_stray_total",
              "Messages on the entry-point queue rejected because they were no request.",
              metrics.requestsStray.value);

  // What goes out.
  out.ByLabel("telquist_messages_published_total", "counter",
              "Messages published to the broker, by operation code.", "opcode", metrics.published);
  out.ByLabel("telquist_messages_confirmed_total", "counter",
              "Messages the broker confirmed, by operation code.", "opcode", metrics.confirmed);
  out.ByLabel("telquist_messages_refused_total", "counter",
              "Messages the broker refused (nack), by operation code.", "opcode", metrics.refused);
  out.ByLabel("telquist_messages_republished_total", "counter",
              "Status messages published again on a new channel after a link loss left them "
              "unconfirmed, by operation code.",
              "opcode", metrics.republished);
  out.Histogram("telquist_confirmation_round_trip_seconds",
                "Time from a message's publish to the broker's confirmation.",
                metrics.confirmRoundTrip);
  out.Histogram("telquist_event_to_confirmation_seconds",
                "Time from the read of a PBX event to the confirmation of a status message it "
                "caused (wall clock).",
                metrics.eventToConfirm);

  // Queues.
  out.Gauge(
      "telquist_event_stream_depth",
      "Events in the stream between the PBX component and the processing loop, or "
      "waiting to enter it.",
      static_cast<double>(difference(metrics.eventsForwarded.value, metrics.eventsTaken.value)));
  out.Gauge("telquist_ami_queue_depth",
            "AMI messages read and waiting for the AMI client's dispatcher.",
            static_cast<double>(ami.QueueDepth()));
  // Offered less taken: 12 offered and 9 taken leave 3 waiting.
  out.Gauge(
      "telquist_handoff_waiting",
      "Messages waiting at the hand-off for the publisher to take them.",
      static_cast<double>(difference(metrics.handOffOffered.value, metrics.handOffTaken.value)));

  // Statuses.
  out.Family("telquist_devices", "gauge", "Devices of the phone book by status.");
  // The family's header is already out, so without the callback it stands with no samples.
  if (metrics.devicesByStatus) {
    for (const auto& [status, count] : metrics.devicesByStatus())
      out.Sample("telquist_devices", {{"status", status}}, static_cast<std::uint64_t>(count));
  }
  // Without this callback both availability families are left out altogether, header included.
  if (metrics.devicesAvailability) {
    const Availabilities availabilities = metrics.devicesAvailability();
    // `known` holds only devices the PBX has spoken of, and a false marks one it cannot reach.
    // With five known and two of them false the gauge is 2; a device not yet heard of is not
    // counted as unavailable.
    std::uint64_t unavailable = 0;
    for (const auto& entry : availabilities.known)
      unavailable += entry.second ? 0 : 1;
    out.Gauge("telquist_devices_unavailable",
              "Devices of the phone book that the PBX reports unavailable (no contact reachable, "
              "none registered, or unknown to it).",
              static_cast<double>(unavailable));
    // The limit is held against the size of the phone book, not the number of known devices, so
    // series do not vanish as more devices become known. The gauge above is written at any size.
    // The help text spells the limit out as 100 and has to change along with
    // kPerDeviceSeriesLimit.
    if (availabilities.devices <= kPerDeviceSeriesLimit) {
      out.Family("telquist_device_available", "gauge",
                 "1 while the PBX can reach the device, 0 while it cannot; devices it has said "
                 "nothing of have no series. Only for phone books of up to 100 devices.");
      for (const auto& [phoneNumber, available] : availabilities.known) {
        // The operands are unsigned because braces refuse to narrow: with plain 1 and 0 the value
        // would be a signed int not known at compile time, and this would not compile.
        out.Sample("telquist_device_available", {{"phone_number", phoneNumber}},
                   std::uint64_t{available ? 1U : 0U});
      }
    }
  }
  byOutcome(out, "telquist_rebuilds_total",
            "Rebuilds of every status from the PBX's live channels after a login, by outcome.",
            {{"success", metrics.rebuilds.value}, {"failure", metrics.rebuildFailures.value}});
  out.Counter("telquist_self_check_corrections_total",
              "Statuses the periodic self-check found wrong and corrected.",
              metrics.selfCheckCorrections.value);

  WriteProcessMetrics(out);
  return text;
}

}  // namespace telquist::metrics
