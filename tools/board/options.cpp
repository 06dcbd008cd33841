#include "options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>

#include "core/config/file.hpp"
#include "http/endpoint.hpp"

namespace telquist::board {

const char* const kUsage = R"(usage: telquist-board [flags]

A live table of a site's telephone devices, from the status messages the service publishes: one
row per device with its status, its calls and the time of its last change. It asks the service
for a full snapshot at start. On a terminal it redraws in place; otherwise it prints one line per
change.

  --url URL              the broker (amqp://guest:guest@127.0.0.1:5672/), repeated for each
                         node of a cluster; or set TELQUIST_BOARD_URL (several separated by
                         spaces), which keeps a password out of process listings
  --config-dir DIR       take URL, exchange, entry point and site from DIR/config.yml
  --exchange NAME        the exchange the service publishes to (amq.topic)
  --queue NAME           the service's entry-point queue, for the snapshot request
                         (telquist.requests)
  --site C.N.P.I         the site's location numbers, or # for every site (#)
  --stale-after SECONDS  mark the statuses stale when no device list came for this long
                         (twice the send interval of --config-dir's file, else 60)
  --lines                one line per change, even on a terminal
  --http [ADDR:]PORT     serve the board as a web page too, on ADDR (127.0.0.1) and PORT
  --help                 this text
)";

namespace {

const std::set<std::string_view> kValued = {"--url",  "--config-dir",  "--exchange", "--queue",
                                            "--site", "--stale-after", "--http"};

// A whole number of seconds from 1, with or without a trailing "s".
std::optional<std::int64_t> Seconds(std::string_view text) {
  if (text.ends_with('s')) text.remove_suffix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > 1'000'000'000) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> ConfigText(const core::config::ConfigTree& config,
                                      std::string_view key) {
  const core::config::ConfigValue* value = config.ValueAt(key);
  if (value == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&value->value)) return *text;
  return std::nullopt;
}

// `rabbitmq-broker.urls` when it lists any, else `rabbitmq-broker.url`.
std::vector<std::string> ConfigUrls(const core::config::ConfigTree& config) {
  std::vector<std::string> urls;
  const core::config::ConfigValue* list = config.ValueAt("rabbitmq-broker.urls");
  if (const auto* items =
          list == nullptr ? nullptr : std::get_if<core::config::ConfigValue::List>(&list->value)) {
    for (const auto& item : *items) {
      if (const auto* text = std::get_if<std::string>(&item.value)) urls.push_back(*text);
    }
  }
  if (urls.empty()) {
    if (auto url = ConfigText(config, "rabbitmq-broker.url")) urls.push_back(std::move(*url));
  }
  return urls;
}

// The URLs of the environment variable: separated by white space, which no URL holds.
std::vector<std::string> SplitUrls(std::string_view text) {
  std::vector<std::string> urls;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t\n", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(text.find_first_of(" \t\n", start), text.size());
    urls.emplace_back(text.substr(start, end - start));
    at = end;
  }
  return urls;
}

std::expected<std::string, std::string> ConfigSite(const core::config::ConfigTree& config) {
  std::string site;
  for (const std::string_view key : {"concession", "network", "plaza", "instance"}) {
    const core::config::ConfigValue* value = config.ValueAt(fmt::format("location.{}", key));
    const auto* number = value == nullptr ? nullptr : std::get_if<std::int64_t>(&value->value);
    if (number == nullptr) {
      return std::unexpected(
          fmt::format("{}: location.{}: whole number expected", config.FilePath(), key));
    }
    if (!site.empty()) site += '.';
    site += std::to_string(*number);
  }
  return site;
}

}  // namespace

std::expected<std::string, std::string> SiteBindingKey(std::string_view site) {
  if (site == "#") return std::string("#");
  std::string numbers[4];
  std::string_view rest = site;
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = rest.find('.');
    if ((dot == std::string_view::npos) != (i == 3)) {
      return std::unexpected(fmt::format("--site: four numbers or #: \"{}\"", site));
    }
    const std::string_view part = rest.substr(0, dot);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) {
      return std::unexpected(fmt::format("--site: not a number: \"{}\"", part));
    }
    numbers[i] = std::to_string(value);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return fmt::format("c.{}.n.{}.p.{}.pbx.{}.#", numbers[0], numbers[1], numbers[2], numbers[3]);
}

std::string BrokerText(const amqp::Uri& uri) {
  const std::string host =
      uri.host.find(':') != std::string::npos ? "[" + uri.host + "]" : uri.host;
  return fmt::format("{}://{}:{}/{}", uri.scheme, host, uri.port,
                     uri.vhost == "/" ? "" : uri.vhost);
}

std::expected<Options, std::string> ParseOptions(std::span<const std::string> args,
                                                 std::optional<std::string> environmentUrl) {
  Options options;
  std::vector<std::string> urls;
  std::optional<std::string> exchange, queue, site, configDir, staleAfter;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    std::optional<std::string_view> inlineValue;
    if (const std::size_t equals = flag.find('='); equals != std::string_view::npos) {
      inlineValue = flag.substr(equals + 1);
      flag = flag.substr(0, equals);
    }
    if (flag == "--help" || flag == "-h" || flag == "--lines") {
      if (inlineValue) return std::unexpected(fmt::format("{}: takes no value", flag));
      (flag == "--lines" ? options.lines : options.help) = true;
      continue;
    }
    if (!kValued.contains(flag)) return std::unexpected(fmt::format("unknown flag: {}", flag));
    std::string value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return std::unexpected(fmt::format("{}: value missing", flag));
    }
    if (flag == "--url") {
      urls.push_back(value);
    } else if (flag == "--config-dir") {
      configDir = value;
    } else if (flag == "--exchange") {
      exchange = value;
    } else if (flag == "--queue") {
      queue = value;
    } else if (flag == "--stale-after") {
      staleAfter = value;
    } else if (flag == "--http") {
      // A port alone is one on loopback: a page on every address is asked for by name.
      auto endpoint =
          http::ParseEndpoint(value.find(':') == std::string::npos ? "127.0.0.1:" + value : value);
      if (!endpoint)
        return std::unexpected(fmt::format("--http: {}: \"{}\"", endpoint.error(), value));
      options.http = *endpoint;
    } else {
      site = value;
    }
  }
  if (options.help) return options;

  if (urls.empty() && environmentUrl) urls = SplitUrls(*environmentUrl);
  if (configDir) {
    auto config = core::config::ReadConfigFile(
        fmt::format("{}/{}", *configDir, core::config::kConfigFileName));
    if (!config) return std::unexpected(config.error().Text());
    if (urls.empty()) urls = ConfigUrls(*config);
    if (!exchange) exchange = ConfigText(*config, "rabbitmq-broker.publish-target.name");
    if (!queue) queue = ConfigText(*config, "rabbitmq-broker.entry-point.name");
    if (!staleAfter) {
      // The service's own reading of the key: a bare number of seconds, 30 when absent.
      std::int64_t interval = 30;
      if (const auto* value = config->ValueAt("send-interval")) {
        const auto seconds = core::config::ToInt(*value);
        if (seconds && *seconds > 0 && *seconds <= 500'000'000) interval = *seconds;
      }
      options.staleAfter = std::chrono::seconds(2 * interval);
    }
    if (!site) {
      auto configured = ConfigSite(*config);
      if (!configured) return std::unexpected(configured.error());
      site = std::move(*configured);
    }
  }
  if (staleAfter) {
    const auto seconds = Seconds(*staleAfter);
    if (!seconds) {
      return std::unexpected(
          fmt::format("--stale-after: whole seconds from 1: \"{}\"", *staleAfter));
    }
    options.staleAfter = std::chrono::seconds(*seconds);
  }
  if (!urls.empty()) options.urls = std::move(urls);
  if (exchange) options.exchange = std::move(*exchange);
  if (queue) options.queue = std::move(*queue);
  if (site) options.site = std::move(*site);

  // A URL that cannot be read is reported without itself: it may hold a password.
  for (const auto& url : options.urls) {
    if (auto parsed = amqp::ParseUri(url); !parsed) {
      return std::unexpected(fmt::format("--url: {}", parsed.error().text));
    }
  }
  auto key = SiteBindingKey(options.site);
  if (!key) return std::unexpected(key.error());
  options.bindingKey = std::move(*key);
  return options;
}

}  // namespace telquist::board
