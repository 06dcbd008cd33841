/*
 * Turns the command line into an Options value or into one line of text saying what is wrong,
 * which the caller prints together with the usage text. ParseOptions walks the arguments once,
 * storing simple values as it meets them and passing numeric ones through Number. The endpoint
 * list and the secret are held back until the loop is over, because they have defaults or a second
 * source and are checked once in their final form. Files and the listen address are only recorded
 * here; opening or resolving them is left to the caller.
 */
#include "options.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <set>
#include <string_view>

namespace telquist::pbxsim {

// Printed as it stands, both for --help and after a parse error. The defaults in parentheses are
// written by hand, so a changed default has to be changed here too; the endpoint list, for one, is
// repeated in ParseOptions.
const char* const kUsage = R"(usage: pbxsim [flags]

A PBX that speaks the Asterisk Manager Interface: logins, endpoint queries, channel listings, and
the events of simulated answered calls.

  --listen ADDR          address to listen on (127.0.0.1)
  --port N               TCP port (5038; 0 picks a free one)
  --username NAME        the one AMI user (telquist)
  --secret TEXT          its secret; or set PBXSIM_SECRET (required); a Login may give it
                         itself or, after a Challenge (AuthType MD5), as the MD5 key
  --tls CERT KEY         speak TLS on the port, with this certificate chain and key (PEM)
  --endpoints LIST       PJSIP endpoints, e.g. 101=Alice,102=Bob,103 (101=Alice,102=Bob,103);
                         a number without a name has no caller id of its own
  --calls N              answered calls to simulate once a client has logged in (0: idle)
  --rate R               calls started per second (0.5; 0: one after another, unpaced)
  --ring-ms N            how long the callee rings (1000)
  --talk-ms N            how long a call lasts once answered (3000)
  --replay FILE          send the events of a recorded AMI session instead of simulated calls
  --timestamps FILE      write "UNIQUEID NS" to FILE for each DialBegin sent: the caller's
                         Uniqueid and CLOCK_MONOTONIC in nanoseconds as its write begins
  --poisson              start the calls at random gaps (exponential, mean 1/R, the same every
                         run) instead of every 1/R, as independent callers would
  --features             mix every feature below into the calls: each call is drawn among a
                         plain call and the features, on phones drawn at random (the same
                         draws every run)
  --flaps                while the calls run, now and then (every 2 to 6 s, the same draws
                         every run) a phone's contact, in a call or not, stops answering the
                         PBX and answers again 1 to 3 s later (see "unreachable" below)
  --exit-after-calls     exit once the calls (or the replay) are done
  --commands             read commands from standard input, one a line:
                           call A B             an answered call from A to B, now
                           call A B hold 30s    the same, kept answered that long (ms, s, m)
                           drop [DOWN]          close every AMI session at once; with DOWN (e.g.
                                                3s), refuse connections that long
                           restart [DOWN]       as a PBX restart: every call torn down without
                                                events, Shutdown sent, the sessions ended, and
                                                connections refused for DOWN
                           delay ACTION D       answer each ACTION (e.g. CoreShowChannels) only
                                                after D; "delay ACTION 0" ends that
                           devstate N STATE     send a DeviceStateChange of PJSIP/N (e.g.
                                                NOT_INUSE), as a phone that registers again
                           unreachable N        N's contact stops answering the PBX's qualify:
                                                PeerStatus, DeviceStateChange UNAVAILABLE and
                                                ContactStatus, as a phone whose cable is cut
                           reachable N          N's contact answers again
                           lose EVENT           swallow the next event of that name (e.g. Hangup):
                                                an event lost on its way
                           pause                hold every call and feature where it is, and
                                                new ones, until "resume": a quiet moment
                           resume               go on after "pause"
                           start                the planned calls or replay, which then wait for it
                           quit                 end the simulator
                         and the PBX features, each among the endpoints named, the first one
                         calling, with the ring and talk times between phases; "hold D" after
                         the numbers sets the answered call's talk time, "step" makes each pause
                         last until a "next" command:
                           ringgroup A B C...   A dials extension 200 = B, C, ... at once; B
                                                answers, the other legs are cancelled
                           queue A B...         A calls the queue at 201 that rings B, ... at
                                                once; B answers
                           originate A B        click-to-call: the PBX rings A, then A's channel
                                                dials B
                           blindxfer A B C      A calls B; B sends A on to C unasked and leaves
                           atxfer A B C         A calls B; B holds A, consults C, then hangs up:
                                                A talks to C (over a Local channel)
                           pickup A B C         A calls B; while B rings, C picks the call up
                           conference A B...    each dials 300 and joins one conference
                           hold A B             A calls B, puts B on hold and takes it back ("hold
                                                D": on hold that long)
                         A number given without a name (103) has no caller id of its own: when
                         called, the PBX names its leg after the number dialled.
  --help                 this text
)";

namespace {

// The flags that take exactly one value, which may follow as the next argument or after "=". A new
// one needs an entry here, or it is refused as unknown, and also a branch in ParseOptions, or its
// value is read and dropped. --tls is absent because it takes two.
const std::set<std::string_view> kValued = {"--listen",    "--port",   "--username",  "--secret",
                                            "--endpoints", "--calls",  "--rate",      "--ring-ms",
                                            "--talk-ms",   "--replay", "--timestamps"};

// Reads the whole of `text` as a T, whose type sets the range: as a std::uint16_t, "65535" passes
// while "65536" and "-1" are errors.
template <class T>
std::expected<T, std::string> Number(std::string_view flag, std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so the end is
  // compared too: "50x" would otherwise pass as 50. Empty text, leading blanks and a leading "+"
  // fail through the error code.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(fmt::format("{}: not a number: \"{}\"", flag, text));
  }
  return value;
}

}  // namespace

// Cuts the list at its commas and each item at its first "=". The endpoints keep the order given,
// duplicates included, and own copies of their text. One bad item fails the whole list.
std::expected<std::vector<Endpoint>, std::string> ParseEndpoints(std::string_view list) {
  std::vector<Endpoint> endpoints;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    // Without the test for npos, the last item would loop for ever: npos + 1 wraps to 0 and the
    // list would stay whole. A trailing comma leaves an empty rest and ends the loop, so "101," is
    // one endpoint, while "101,,102" yields an empty item and is refused below.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const std::size_t equals = item.find('=');
    Endpoint endpoint{std::string(item.substr(0, equals)), {}};
    // The "=" alone decides this, not the text after it: "103" gets no caller id and the name
    // "Phone 103", while "103=" has a caller id with an empty name.
    endpoint.callerId = equals != std::string_view::npos;
    endpoint.name = endpoint.callerId ? std::string(item.substr(equals + 1))
                                      : fmt::format("Phone {}", endpoint.number);
    // The empty number needs its own test, since a search for a non-digit finds nothing in it.
    if (endpoint.number.empty() ||
        endpoint.number.find_first_not_of("0123456789") != std::string::npos) {
      return std::unexpected(fmt::format("--endpoints: not an endpoint number: \"{}\"", item));
    }
    endpoints.push_back(std::move(endpoint));
  }
  // Reached with nothing only for an empty list, as an empty item has already failed in the loop.
  if (endpoints.empty()) return std::unexpected("--endpoints: no endpoint given");
  return endpoints;
}

// The first error ends the parse; of a valued flag given twice, the last one counts. The
// environment's secret comes in as an argument, so nothing here reads the environment.
std::expected<Options, std::string> ParseOptions(std::span<const std::string> args,
                                                 std::optional<std::string> environmentSecret) {
  Options options;
  std::string endpoints = "101=Alice,102=Bob,103";
  // The environment's secret is the starting value, and --secret replaces it even with an empty
  // text, which then fails the check at the end.
  std::optional<std::string> secret = std::move(environmentSecret);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    std::optional<std::string_view> inlineValue;
    // Only the first "=" splits, so "--endpoints=101=Alice" gives the value "101=Alice".
    if (const std::size_t equals = flag.find('='); equals != std::string_view::npos) {
      inlineValue = flag.substr(equals + 1);
      flag = flag.substr(0, equals);
    }
    // Steps `i` over the argument it takes, so that the loop does not read it as a flag; call it
    // at most once per flag. The next argument is taken whatever it looks like, even with leading
    // dashes.
    const auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{}: value missing", flag));
      return std::string_view(args[++i]);
    };
    // Returns the failure, or nothing once the target is set; "--poisson=1" is refused and leaves
    // it unset.
    const auto boolean = [&](bool& target) -> std::optional<std::string> {
      if (inlineValue) return fmt::format("{}: takes no value", flag);
      target = true;
      return std::nullopt;
    };

    std::optional<std::string> failure;
    if (flag == "--help" || flag == "-h") {
      failure = boolean(options.help);
    } else if (flag == "--poisson") {
      failure = boolean(options.poisson);
    } else if (flag == "--features") {
      failure = boolean(options.features);
    } else if (flag == "--flaps") {
      failure = boolean(options.flaps);
    } else if (flag == "--exit-after-calls") {
      failure = boolean(options.exitAfterCalls);
    } else if (flag == "--commands") {
      failure = boolean(options.commands);
    } else if (flag == "--tls") {
      // Both files must follow as separate arguments. With "--tls CERT KEY" alone, i is 0 and the
      // size 3, so 2 >= 3 is false and it passes; without KEY, 2 >= 2 refuses it.
      if (inlineValue || i + 2 >= args.size()) {
        return std::unexpected("--tls: wants two files: --tls CERT KEY");
      }
      options.tls = TlsFiles{args[i + 1], args[i + 2]};
      // !kValued.contains below is tested before any value is fetched, so a misspelt last flag is
      // reported as unknown, not as lacking a value.
      i += 2;
    } else if (!kValued.contains(flag)) {
      return std::unexpected(fmt::format("unknown flag: {}", flag));
    } else {
      const auto text = value();
      if (!text) return std::unexpected(text.error());
      if (flag == "--listen") {
        options.listen = *text;
      } else if (flag == "--port") {
        const auto port = Number<std::uint16_t>(flag, *text);
        if (!port) return std::unexpected(port.error());
        options.port = *port;
      } else if (flag == "--username") {
        options.username = *text;
      } else if (flag == "--secret") {
        secret = std::string(*text);
      } else if (flag == "--endpoints") {
        endpoints = *text;
      } else if (flag == "--calls") {
        const auto calls = Number<std::uint64_t>(flag, *text);
        if (!calls) return std::unexpected(calls.error());
        options.calls = *calls;
      } else if (flag == "--rate") {
        const auto rate = Number<double>(flag, *text);
        if (!rate) return std::unexpected(rate.error());
        // from_chars also accepts "inf" and "nan" for a double, and a NaN is not below 0, hence
        // the test for finite. Zero passes: it means unpaced calls.
        if (!std::isfinite(*rate) || *rate < 0) {
          return std::unexpected(fmt::format("--rate: not a rate: \"{}\"", *text));
        }
        options.rate = *rate;
      } else if (flag == "--ring-ms" || flag == "--talk-ms") {
        const auto ms = Number<std::uint32_t>(flag, *text);
        if (!ms) return std::unexpected(ms.error());
        (flag == "--ring-ms" ? options.ringTime : options.talkTime) =
            std::chrono::milliseconds(*ms);
      } else if (flag == "--replay") {
        options.replay = *text;
      } else if (flag == "--timestamps") {
        options.timestamps = *text;
      }
    }
    if (failure) return std::unexpected(*failure);
  }
  // Help needs neither a secret nor valid endpoints, so it leaves before those checks; a bad flag
  // anywhere on the line has still failed by now.
  if (options.help) return options;

  auto parsed = ParseEndpoints(endpoints);
  if (!parsed) return std::unexpected(parsed.error());
  options.endpoints = std::move(*parsed);
  // A variable that is set but empty counts as no secret.
  if (!secret || secret->empty()) {
    return std::unexpected(fmt::format("a secret is required: --secret or {}", kSecretVariable));
  }
  options.secret = std::move(*secret);
  // An explicit "--calls 0" may stand beside --replay, as only a positive count conflicts.
  if (!options.replay.empty() && options.calls > 0) {
    return std::unexpected("--replay and --calls exclude each other");
  }
  return options;
}

}  // namespace telquist::pbxsim
