#pragma once

#include <cstddef>
#include <cstdint>

namespace telquist::ami {

// What the client has done since it was made, over all its sessions; plain counts, read on the
// client's thread.
struct ClientStats {
  // Every message read from the PBX.
  std::uint64_t messagesRead = 0;
  // Read and wanted by nobody (an event without a handler): dropped where it was read.
  std::uint64_t messagesIgnored = 0;
  // Put into the dispatcher's queue, and taken from it.
  std::uint64_t queued = 0;
  std::uint64_t dispatched = 0;
  // Login attempts: logged in, refused by the PBX, and ended before a login could be asked
  // (no connection, no greeting).
  std::uint64_t logins = 0;
  std::uint64_t loginsRefused = 0;
  std::uint64_t loginsFailed = 0;

  std::uint64_t QueueDepth() const noexcept { return queued - dispatched; }
};

}  // namespace telquist::ami
