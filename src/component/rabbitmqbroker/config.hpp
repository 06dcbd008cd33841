#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "amqp/uri.hpp"
#include "base/error.hpp"
#include "core/config/tree.hpp"

namespace telquist::rabbitmqbroker {

// One binding of the entry-point queue: exchange `Name`, routing key `Key`, arguments `Args`.
struct Binding {
  std::string Name;
  std::string Key;
  core::config::ConfigValue::Map Args;

  static auto ConfigFields() {
    return std::tuple{core::config::ConfigField{"name", &Binding::Name},
                      core::config::ConfigField{"key", &Binding::Key},
                      core::config::ConfigField{"args", &Binding::Args}};
  }
};

// Deliveries the broker may have unacknowledged on the consumer channel when the configuration
// says nothing: larger than what the processing loop holds (the deliveries queue's 10, a burst of
// requests answered with one snapshot), so that requests and rejected stray messages flow without
// waiting on the broker, and small enough that what it can push at once stays small:
// 32 x kMaxRequestBody = 2 MiB at most. 0, set explicitly, is AMQP's "no limit".
inline constexpr std::int64_t kDefaultPrefetchCount = 32;
// The longest body a request on the entry-point queue may have. A full-info request needs none;
// a longer one is rejected without being kept.
inline constexpr std::uint64_t kMaxRequestBody = 64 * 1024;

// The queue the service consumes from.
struct EntryPoint {
  std::string Name;
  bool DeclarePassive = false;
  bool Exclusive = false;
  std::int64_t PrefetchCount = kDefaultPrefetchCount;
  core::config::ConfigValue::Map DeclareArgs;
  std::vector<rabbitmqbroker::Binding> Binding;

  static auto ConfigFields() {
    return std::tuple{core::config::ConfigField{"name", &EntryPoint::Name},
                      core::config::ConfigField{"declare-passive", &EntryPoint::DeclarePassive},
                      core::config::ConfigField{"exclusive", &EntryPoint::Exclusive},
                      core::config::ConfigField{"prefetch-count", &EntryPoint::PrefetchCount},
                      core::config::ConfigField{"declare-args", &EntryPoint::DeclareArgs},
                      core::config::ConfigField{"binding", &EntryPoint::Binding}};
  }
};

// The most messages the publisher may have unconfirmed at once, and its default: one at a time.
inline constexpr std::int64_t kMaxInFlight = 10000;
inline constexpr std::int64_t kDefaultInFlight = 1;

// The exchange every outgoing message is published to.
struct PublishTarget {
  std::string Name;
  std::int64_t MessageTTL = 0;
  // Messages published and not yet confirmed, at most; checked by Configure.
  std::int64_t InFlight = kDefaultInFlight;
  // Worked out from MessageTTL by Configure, never read from the file: the AMQP expiration
  // property in milliseconds, empty for none.
  std::string expiration;

  static auto ConfigFields() {
    return std::tuple{core::config::ConfigField{"name", &PublishTarget::Name},
                      core::config::ConfigField{"message-ttl", &PublishTarget::MessageTTL},
                      core::config::ConfigField{"in-flight", &PublishTarget::InFlight}};
  }
};

// TLS of amqps:// links beyond the defaults (the system's trust store, the URI's host as name).
struct BrokerTls {
  std::string CaFile;
  std::string CertFile;
  std::string KeyFile;
  std::string ServerName;

  static auto ConfigFields() {
    return std::tuple{core::config::ConfigField{"ca-file", &BrokerTls::CaFile},
                      core::config::ConfigField{"cert-file", &BrokerTls::CertFile},
                      core::config::ConfigField{"key-file", &BrokerTls::KeyFile},
                      core::config::ConfigField{"server-name", &BrokerTls::ServerName}};
  }
};

// The section "rabbitmq-broker".
struct rabbitmqConfig {
  std::string URL;
  // Several nodes of one broker cluster, in place of URL; each connect goes round them.
  std::vector<std::string> URLs;
  // Where the password is read from, in place of the URL's: a path, or a service credential.
  std::string PasswordFile;
  BrokerTls Tls;
  rabbitmqbroker::EntryPoint EntryPoint;
  rabbitmqbroker::PublishTarget PublishTarget;
  // Read from PasswordFile by Configure, never from the file: the password of every node.
  std::string password;

  static auto ConfigFields() {
    return std::tuple{core::config::ConfigField{"url", &rabbitmqConfig::URL},
                      core::config::ConfigField{"urls", &rabbitmqConfig::URLs},
                      core::config::ConfigField{"password-file", &rabbitmqConfig::PasswordFile},
                      core::config::ConfigField{"tls", &rabbitmqConfig::Tls},
                      core::config::ConfigField{"entry-point", &rabbitmqConfig::EntryPoint},
                      core::config::ConfigField{"publish-target", &rabbitmqConfig::PublishTarget}};
  }
};

// The nodes of `url`, or of `urls` when that is set, in their order, each with the password read
// from password-file when there is one. A URI that does not parse fails the whole list; for
// `urls` the error names the entry by its position.
std::expected<std::vector<amqp::Uri>, core::Error> ParseNodes(const rabbitmqConfig& config);

// The expiration property for a time to live of `ttlSeconds`: milliseconds as decimal text
// ("60000" for 60), empty for 0.
std::string Expiration(std::int64_t ttlSeconds);

// Whether the publisher's window, as decoded, is in range: an error naming the key when not.
std::optional<core::Error> CheckInFlight(std::int64_t count);

}  // namespace telquist::rabbitmqbroker
