#!/usr/bin/python3
"""End-to-end throughput, latency and memory of the service: the built binary between the PBX
simulator and a real broker.

  throughput  the recorded load session (200 answered calls) replayed REPEAT times as fast as the
              service reads it (RUNS times): AMI events/s and status messages/s, CPU time per
              event and per status message, peak RSS
  baseline    the bare publish-and-await-confirm loop (confirm_loop) on the same broker (RUNS
              times), twice: with the service's own messages (amq.topic, a status routing key, the
              status properties and headers, the flood's mean body size), the ceiling of one
              message in flight for what the service sends; and with plain 160-byte messages on
              amq.direct, which the broker handles faster. ratio = service over the first, medians
  latency     answered calls at 20% of the flood's maximum rate, at random gaps (pbxsim
              --poisson): from the simulator writing a DialBegin (pbxsim --timestamps) to the
              caller's DIALING status arriving at a compiled consumer (status_consumer), one
              clock for both: p50, p99, max; the same by how many statuses were published ahead
              of the DIALING; and the floor, the bare loop at the same message rate (confirm_loop
              --rate --stamps), from each publish to its arrival at the same consumer
  memory      idle VmRSS and VmHWM with phone books of the --books sizes
  heartbeat   with --heartbeat devices (10,000), how long one heartbeat (topology and every
              status) takes with the service's broker link on loopback and behind a proxy adding
              --heartbeat-rtt milliseconds (delay_proxy.py, in Python: on a busy machine it adds
              more than asked), and the DIALING latency of calls dialed meanwhile
  fleet       --fleet sites (20), each a service with its own simulator, location and consumer,
              into the one broker, --fleet-rate answered calls/s each for --fleet-seconds
              (fleet.py): per-site and pooled DIALING latency, the broker's CPU

Each part runs with the service's publish-target.in-flight and the bare loop's window at every
value of --in-flight (1, 8 and 64 unless given), at the same latency load (20% of the first
window's flood), then a table puts the windows side by side. The last lines are "ratio=<n>
msgs_per_s=<n> p50_us=<n> p99_us=<n> rss_kb=<n> in_flight=<n>" (RSS: the flood's peak), one per
window. --quick: one short run of each part with one in flight (under a minute); --plot
FILE.svg: gnuplot charts, the windows' latency curves on one of them.

    bench/e2e/run.sh [--quick] [--in-flight N[,N...]] [--plot FILE.svg] ...
        (build the release preset first)

This script is the command line and the report; the measurements are in measure.py, the fleet run
in fleet.py.
"""

import argparse
import os
import statistics
import subprocess
import tempfile

import fleet
import measure


def print_latency(lat, note=""):
    print(f"latency:    {lat['calls']} calls at {lat['rate']:.1f}/s{note}, DialBegin written to "
          f"DIALING received: p50 {lat['p50_us']:.0f} us, p99 {lat['p99_us']:.0f} us, max "
          f"{lat['max_us']:.0f} us")
    for queued, g in lat["by_ahead"].items():
        label = {0: "no status", 1: "1 status", 3: "3 or more statuses"}.get(
            queued, f"{queued} statuses")
        print(f"            {label} published ahead of it: {g['calls']} calls, p50 "
              f"{g['p50_us']:.0f} us, p99 {g['p99_us']:.0f} us, max {g['max_us']:.0f} us")
    f = lat.get("floor")
    if f:
        print(f"            floor: the bare loop at the same {f['rate']:.0f} msgs/s, random gaps, "
              f"publish to arrival at the same consumer: p50 {f['p50_us']:.0f} us, p99 "
              f"{f['p99_us']:.0f} us, max {f['max_us']:.0f} us (confirm round trip p50 "
              f"{f['confirm_p50_us']:.0f} us, p99 {f['confirm_p99_us']:.0f} us)")


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    parser = argparse.ArgumentParser()
    parser.add_argument("--telquist", default=os.path.join(root, "build/release/telquist"))
    parser.add_argument("--pbxsim", default=os.path.join(root, "build/release/pbxsim"))
    parser.add_argument("--confirm-loop",
                        default=os.path.join(root, "build/release/bench/confirm_loop"))
    parser.add_argument("--load", default=os.path.join(
        root, "tests/fixtures/ami-captures/load-200-calls.txt.gz"))
    parser.add_argument("--status-consumer",
                        default=os.path.join(root, "build/release/bench/status_consumer"))
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--runs", type=int, default=3, help="flood and bare-loop runs (medians)")
    parser.add_argument("--calls", type=int, default=300)
    parser.add_argument("--baseline-count", type=int, default=10000)
    parser.add_argument("--books", default="100,10000", help="phone-book sizes for idle RSS")
    parser.add_argument("--heartbeat", type=int, default=10000,
                        help="devices of the heartbeat run (0: none)")
    parser.add_argument("--heartbeat-rtt", default="0,1,5",
                        help="round trips (ms) added to the service's broker link, one run each")
    parser.add_argument("--fleet", type=int, default=20, help="sites of the fleet run (0: none)")
    parser.add_argument("--fleet-rate", type=float, default=2,
                        help="answered calls per second at each site of the fleet")
    parser.add_argument("--fleet-seconds", type=float, default=60, help="the fleet's traffic")
    parser.add_argument("--fleet-nodes", metavar="URL,URL,...",
                        help="the fleet into these nodes of a cluster (scripts/broker cluster): "
                             "site i's first node is node i mod N, its entry point a quorum queue")
    parser.add_argument("--no-pin", dest="pin", action="store_false",
                        help="leave the broker and the site to share every CPU")
    parser.add_argument("--quick", action="store_true", help="one short run of each part")
    parser.add_argument("--plot", metavar="FILE.svg", help="latency distribution and msgs/s")
    parser.add_argument("--profile", metavar="FILE", help="perf record -g the service's flood")
    parser.add_argument("--only", choices=["throughput", "latency", "memory", "heartbeat", "fleet"],
                        help="that part alone")
    parser.add_argument("--rate", type=float, default=100,
                        help="answered calls/s of --only latency (the full run derives its own)")
    parser.add_argument("--body", type=float, default=650,
                        help="body bytes of --only latency's bare loop (the full run: the flood's)")
    parser.add_argument("--in-flight", default=None, metavar="N[,N...]",
                        help="the service's publish-target.in-flight, and the bare loop's window "
                             "(default: 1,8,64 side by side; --quick: 1)")
    args = parser.parse_args()
    if args.quick:
        args.repeat, args.runs, args.calls, args.baseline_count = 1, 1, 60, 2000
        args.books, args.heartbeat = "100", 0
        args.fleet = 0
    windows = [int(n) for n in (args.in_flight or ("1" if args.quick else "1,8,64")).split(",")]
    url = os.environ.get("TELQUIST_AMQP_URL")
    if not url:
        raise SystemExit("TELQUIST_AMQP_URL is not set (bench/e2e/run.sh starts a broker)")
    if args.pin:
        measure.pin(url)

    if args.only == "heartbeat":
        for n in windows:
            for rtt in (float(r) for r in args.heartbeat_rtt.split(",")):
                print(n, rtt, measure.heartbeat(args, url, args.heartbeat, rtt, n), flush=True)
        return
    if args.only == "fleet":
        fleet.report(args, url)
        return
    if args.only == "latency":
        for n in windows:
            print(f"in-flight {n}:")
            print_latency(measure.latency_with_floor(args, url, args.rate, args.body, n))
        return
    if args.only == "memory":
        for count in (int(n) for n in args.books.split(",") if n):
            print(count, measure.idle_rss(args, url, count), flush=True)
        return
    if args.only == "throughput":
        for n in windows:
            print(n, {k: v for k, v in measure.throughput(args, url, n).items() if k != "samples"},
                  flush=True)
        return
    results = {n: window_run(args, url, n, windows[0]) for n in windows}
    if len(windows) > 1:
        side_by_side(args, results)
    for count in (int(n) for n in args.books.split(",") if n):
        m = measure.idle_rss(args, url, count)
        print(f"memory:     {count} devices, idle: VmRSS {m['VmRSS']} KiB, VmHWM {m['VmHWM']} KiB "
              f"(anonymous {m['Anonymous']} KiB, PSS {m['Pss']} KiB)")
    if args.fleet:
        fleet.report(args, url)
    if args.plot:
        plot(args.plot, {n: r["latency"]["values"] for n, r in results.items()},
             {n: r["floods"][0]["samples"] for n, r in results.items()})
    for n, r in results.items():
        print(f"ratio={r['ratio']:.2f} msgs_per_s={r['msgs_per_s']:.0f} "
              f"p50_us={r['latency']['p50_us']:.0f} p99_us={r['latency']['p99_us']:.0f} "
              f"rss_kb={r['rss_kb']} in_flight={n}")


# The call rate of the latency runs, once the first window's flood has given its maximum: every
# window is measured at the same load.
LATENCY_RATE = {}


def window_run(args, url, n, first):
    """Flood, bare loop, latency and heartbeat with a window of `n`; printed as they come."""
    print(f"in-flight {n}:", flush=True)
    # Flood and bare loop alternate, so that a change in the machine's load hits both alike.
    floods, loops, plain_loops = [], [], []
    for _ in range(args.runs):
        measure.settle(url)
        floods.append(measure.throughput(args, url, n))
        measure.settle(url)
        loops.append(measure.baseline(args, url, floods[-1]["mean_body"], n))
        measure.settle(url)
        plain_loops.append(measure.baseline(args, url, None, n))
    msgs_per_s = statistics.median(t["msgs_per_s"] for t in floods)
    loop_per_s = statistics.median(b["msgs_per_s"] for b in loops)
    plain_per_s = statistics.median(b["msgs_per_s"] for b in plain_loops)
    rss_kb = max(t["peak_rss_kib"] for t in floods)
    for t in floods:
        print(f"throughput: {t['events']} AMI events, {t['messages']} status messages in "
              f"{t['seconds']:.2f} s: {t['events_per_s']:.0f} events/s, {t['msgs_per_s']:.0f} "
              f"msgs/s from 10% to 90% of them ({t['whole_msgs_per_s']:.0f} over the whole run), "
              f"{t['cpu_us_per_event']:.2f} us CPU per event, "
              f"{t['cpu_us_per_msg']:.1f} us CPU per status message (pbxsim "
              f"{t['pbxsim_us_per_msg']:.1f}, broker {t['broker_us_per_msg']:.1f}), "
              f"peak RSS {t['peak_rss_kib']} KiB, mean body {t['mean_body']:.0f} bytes")
    for name, runs in (("status messages", loops), ("plain messages", plain_loops)):
        for b in runs:
            print(f"baseline:   confirm_loop --in-flight {n}, {name}: "
                  f"{b.get('msgs_per_s', 0):.0f} msgs/s (p50 {b.get('p50_us', 0):.0f} us, p99 "
                  f"{b.get('p99_us', 0):.0f} us), broker {b['broker_us_per_msg']:.1f} us CPU per "
                  f"message")
    ratio = msgs_per_s / loop_per_s
    print(f"ratio:      service {msgs_per_s:.0f} msgs/s over bare loop {loop_per_s:.0f} msgs/s "
          f"with the same messages and window (medians of {args.runs}): {ratio:.2f}; over the "
          f"plain loop's {plain_per_s:.0f} msgs/s: {msgs_per_s / plain_per_s:.2f}")
    # 20% of the first window's measured maximum, in calls of the simulator: each publishes 11
    # statuses (the caller's and the callee's through dialing, ringing, talking and idle), more
    # than a call of the recording does.
    if n == first:
        LATENCY_RATE["rate"] = 0.2 * msgs_per_s / measure.SIMULATED_STATUSES_PER_CALL
    lat = measure.latency_with_floor(args, url, LATENCY_RATE["rate"],
                                     statistics.median(t["mean_body"] for t in floods), n)
    print_latency(lat, f" (20% of the in-flight {first} flood's maximum)")
    beats = {}
    for rtt in (float(r) for r in args.heartbeat_rtt.split(",") if args.heartbeat):
        h = beats[rtt] = measure.heartbeat(args, url, args.heartbeat, rtt, n)
        print(f"heartbeat:  {args.heartbeat} devices, broker round trip +{rtt:g} ms: topology and "
              f"every status in {h['seconds']:.2f} s ({h['us_per_status']:.0f} us each); "
              f"{h['calls']} calls dialed meanwhile: DIALING p50 {h['p50_us']:.0f} us, p99 "
              f"{h['p99_us']:.0f} us, max {h['max_us']:.0f} us", flush=True)
    return {"floods": floods, "msgs_per_s": msgs_per_s, "loop_per_s": loop_per_s,
            "ratio": ratio, "rss_kb": rss_kb, "latency": lat, "heartbeat": beats}


def side_by_side(args, results):
    """The windows' medians in one table, a column each."""
    windows = list(results)
    rows = [("flood msgs/s", lambda r: f"{r['msgs_per_s']:.0f}"),
            ("bare loop msgs/s", lambda r: f"{r['loop_per_s']:.0f}"),
            ("ratio", lambda r: f"{r['ratio']:.2f}"),
            ("CPU us per event",
             lambda r: f"{statistics.median(t['cpu_us_per_event'] for t in r['floods']):.2f}"),
            ("flood peak RSS KiB", lambda r: f"{r['rss_kb']}"),
            ("latency p50 us", lambda r: f"{r['latency']['p50_us']:.0f}"),
            ("latency p99 us", lambda r: f"{r['latency']['p99_us']:.0f}"),
            ("latency max us", lambda r: f"{r['latency']['max_us']:.0f}"),
            ("floor p99 us", lambda r: f"{r['latency']['floor']['p99_us']:.0f}")]
    for rtt in (float(r) for r in args.heartbeat_rtt.split(",") if args.heartbeat):
        rows.append((f"heartbeat +{rtt:g} ms s",
                     lambda r, rtt=rtt: f"{r['heartbeat'][rtt]['seconds']:.2f}"))
        rows.append(("  its DIALING p99 us",
                     lambda r, rtt=rtt: f"{r['heartbeat'][rtt]['p99_us']:.0f}"))
    print(f"{'side by side:':<26}" + "".join(f"{'in-flight ' + str(n):>14}" for n in windows))
    for name, value in rows:
        print(f"  {name:<24}" + "".join(f"{value(results[n]):>14}" for n in windows))


def plot(path, latencies, samples):
    """Latency distribution (share of calls at or under each latency) of each window on one
    chart, and each flood's status messages per second, from the queue depth every 50 ms, side by
    side, with gnuplot. `latencies` and `samples` are keyed by the window."""
    with tempfile.TemporaryDirectory() as scratch:
        curves, rates = [], []
        for n, values in latencies.items():
            cdf = os.path.join(scratch, f"latency-{n}.dat")
            with open(cdf, "w") as f:
                for i, v in enumerate(values):
                    f.write(f"{v:.1f} {(i + 1) / len(values):.5f}\n")
            curves.append(f"'{cdf}' using 1:2 with steps title 'in-flight {n}'")
        for n, points in samples.items():
            rate = os.path.join(scratch, f"rate-{n}.dat")
            with open(rate, "w") as f:
                for (t0, c0), (t1, c1) in zip(points, points[1:]):
                    f.write(f"{t1:.2f} {(c1 - c0) / (t1 - t0):.0f}\n")
            rates.append(f"'{rate}' using 1:2 with lines title 'in-flight {n}'")
        script = f"""set terminal svg size 1000,400 dynamic
set output '{path}'
set multiplot layout 1,2
set title 'DialBegin written to DIALING received'
set xlabel 'latency (us)'
set ylabel 'share of calls'
set logscale x
set grid
set key bottom right
plot {", ".join(curves)}
unset logscale x
set title 'Status messages under the flood'
set xlabel 'time (s)'
set ylabel 'messages/s'
set key top right
plot {", ".join(rates)}
unset multiplot
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    main()
