"""The fleet run of the end-to-end benchmark: many sites, each a service with its own simulator,
its own location and its own consumer, all publishing into the one broker.

Every site gets answered calls at --fleet-rate per second for --fleet-seconds. Per site: the
calls seen and their DIALING latency (the simulator's DialBegin stamp to the caller's first
DIALING status at that site's consumer, matched by Uniqueid within the site only, since the
simulators' Uniqueids may collide), the service's CPU over the traffic and its peak RSS. Over the
fleet: every call pooled, the worst site's p99, the status messages per second, the broker's CPU
over the traffic window and the machine's load at the end.

With --fleet-nodes (the nodes of a cluster) the sites are spread over the nodes: site i's service
is given every node, node i mod N first, and its entry point is a quorum queue; its consumer is on
that node too. Each node's CPU is reported.
"""

import os
import tempfile
import time

import measure

# Locations of the sites: instance FIRST_INSTANCE + i, clear of the other parts' one.
FIRST_INSTANCE = 101


def fleet(args, url):
    sites, rate, seconds = args.fleet, args.fleet_rate, args.fleet_seconds
    calls = max(1, round(rate * seconds))
    nodes = args.fleet_nodes.split(",") if args.fleet_nodes else [url]
    scratch = tempfile.TemporaryDirectory()
    stacks = []
    try:
        # Every site is up before any traffic: a service's start (topology, every status, the
        # device checks at its PBX) is far heavier than a call and would blur the window.
        for i in range(sites):
            stamps = os.path.join(scratch.name, f"dialed-{i}.txt")
            first = i % len(nodes)
            stacks.append(measure.Stack(
                args, nodes[first], ["--calls", str(calls), "--rate", f"{rate:g}",
                                     "--ring-ms", "20", "--talk-ms", "20", "--exit-after-calls",
                                     "--timestamps", stamps],
                consumer=os.path.join(scratch.name, f"arrived-{i}.txt"),
                pattern=measure.PREFIX.rsplit(".", 1)[0] + f".{FIRST_INSTANCE + i}.#.fullinfo",
                instance=FIRST_INSTANCE + i,
                service_urls=nodes[first:] + nodes[:first] if len(nodes) > 1 else None))
        brokers = [measure.broker_pid(node) for node in nodes]
        broker_start = [measure.cpu_seconds(b) if b else 0 for b in brokers]
        service_start = [measure.cpu_seconds(s.service.pid()) for s in stacks]
        # The simulators dial on a fixed schedule; started in the same instant, all sites would
        # dial in lockstep, a burst no fleet of independent sites makes. Their starts are spread
        # over one gap between calls instead, so that the fleet's calls come evenly.
        begin_ns = time.monotonic_ns()
        begin = time.monotonic()
        for i, stack in enumerate(stacks):
            pause = begin + i / (rate * sites) - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            stack.start()
        for stack in stacks:
            stack.pbx.wait_for(r"^pbxsim: calls done: ",
                               timeout=max(1, begin + seconds + 60 - time.monotonic()))
        wall = time.monotonic() - begin
        end_ns = time.monotonic_ns()
        node_cpu = [measure.cpu_seconds(b) - s if b else 0 for b, s in zip(brokers, broker_start)]
        broker_cpu = sum(node_cpu)
        service_cpu = [measure.cpu_seconds(s.service.pid()) - c
                       for s, c in zip(stacks, service_start)]
        rss = [measure.peak_rss_kib(s.service.pid()) for s in stacks]
        # At this load a status follows its event within milliseconds; allow for a stall.
        time.sleep(2)
        load = os.getloadavg()
    finally:
        for stack in stacks:
            stack.close()
    results, pooled, messages = [], [], 0
    for i, stack in enumerate(stacks):
        dialed, received = measure.read_stamps(os.path.join(scratch.name, f"dialed-{i}.txt"),
                                               os.path.join(scratch.name, f"arrived-{i}.txt"))
        values = sorted((ns - dialed[uniqueid]) / 1000
                        for uniqueid, ns in measure.first_dialing(received, dialed))
        if len(dialed) < calls or len(values) < len(dialed):
            raise SystemExit(f"fleet: site {stack.prefix} dialed {len(dialed)} of {calls} calls "
                             f"and saw {len(values)} of them")
        messages += sum(1 for ns, key, _ in received
                        if key.endswith(".device_status") and begin_ns <= ns <= end_ns)
        pooled += values
        results.append({"prefix": stack.prefix, "calls": len(values), "cpu_s": service_cpu[i],
                        "peak_rss_kib": rss[i], **measure.percentiles(values)})
    scratch.cleanup()
    pooled.sort()
    return {"sites": results, "calls": len(pooled), "rate": rate, "seconds": wall,
            **measure.percentiles(pooled), "worst_p99_us": max(r["p99_us"] for r in results),
            "msgs_per_s": messages / wall, "broker_cpu_s": broker_cpu,
            "node_cores": [c / wall for c in node_cpu],
            "broker_cores": broker_cpu / wall,
            "broker_us_per_msg": broker_cpu / messages * 1e6 if messages else 0, "load": load}


def report(args, url):
    """Runs the fleet and prints a line per site and the fleet's summary line."""
    f = fleet(args, url)
    for s in f["sites"]:
        print(f"fleet site: {s['prefix']}: {s['calls']} calls, DIALING p50 {s['p50_us']:.0f} us, "
              f"p99 {s['p99_us']:.0f} us, max {s['max_us']:.0f} us; service CPU "
              f"{s['cpu_s']:.2f} s, peak RSS {s['peak_rss_kib']} KiB")
    print(f"fleet:      {len(f['sites'])} sites at {f['rate']:g} calls/s each for "
          f"{f['seconds']:.1f} s: {f['calls']} calls, DIALING p50 {f['p50_us']:.0f} us, "
          f"p99 {f['p99_us']:.0f} us, max {f['max_us']:.0f} us, worst site's p99 "
          f"{f['worst_p99_us']:.0f} us; {f['msgs_per_s']:.0f} status messages/s; broker CPU "
          f"{f['broker_cpu_s']:.2f} s ({f['broker_cores']:.3f} cores, "
          f"{f['broker_us_per_msg']:.0f} us per status message"
          + (f"; each node: {' '.join(f'{c:.3f}' for c in f['node_cores'])} cores"
             if len(f["node_cores"]) > 1 else "") + "); load "
          f"{' '.join(f'{x:.2f}' for x in f['load'])}", flush=True)
