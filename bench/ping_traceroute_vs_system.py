#!/usr/bin/env python3
"""Benchmark (not a timed test): the agent's ping and traceroute modules beside the
system's ping (iputils) and traceroute on the same delayed namespace chain.

For each delay, lab/linkdelay/netchain builds client - routers - server with
linkdelay holding every packet on router 1 for DELAY ms in each direction (the
round trip grows by twice the delay). Then, from the client namespace:
  - `ping -c N` and `measure-probe ping HOST N` at the same time (so both see
    the same load on the link and the machine; the agent counts only its own
    replies), REPEATS times: average round-trip times side by side (the
    agent's must be within 1 ms);
  - `traceroute -n -I` and `measure-probe traceroute HOST TTL`: hop addresses
    side by side (they must be the same).
With --family 6 the chain is IPv6-only and all four run over ICMPv6 (`ping -6`,
`traceroute -6`, `measure-probe -6`).
Needs root (namespaces)."""
import argparse
import re
import subprocess
import sys

PREFIX = "q10bn"


def run(argv, check=True):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=300)
    if check and result.returncode != 0:
        sys.exit(f"failed: {' '.join(argv)}\n{result.stdout}{result.stderr}")
    return result.stdout


def in_client(argv, check=True):
    return run(["ip", "netns", "exec", PREFIX + "c"] + argv, check)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/bin")
    parser.add_argument("--delays", default="20,80")
    parser.add_argument("--routers", type=int, default=3)
    parser.add_argument("--count", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--family", choices=["4", "6"], default="4")
    args = parser.parse_args()
    family = ["-6"] if args.family == "6" else []
    netchain = "lab/linkdelay/netchain"
    failures = 0
    # Averages carry the link's and the machine's noise; the minima show the
    # measurement itself. The agent writes whole milliseconds (each time
    # rounded, the average by integer division), ping three decimals: "ping
    # whole" is ping's replies through the agent's arithmetic.
    print(f"IPv{args.family}")
    print(f"{'delay/dir':>9} {'run':>3} {'ping avg':>9} {'ping whole':>10} {'agent avg':>9} {'diff':>6} "
          f"{'ping min':>9} {'agent min':>9}")
    for delay in [int(d) for d in args.delays.split(",")]:
        lines = run(["bash", netchain, "up", PREFIX, "--routers", str(args.routers), "--delay", str(delay),
                     "--linkdelay", args.bin + "/linkdelay", "--family", args.family])
        try:
            server = [l.split()[2] for l in lines.splitlines() if l.startswith("server")][0]
            routers = [l.split()[2] for l in lines.splitlines() if l.startswith("router")]
            diffs = []
            whole_diffs = []
            # The agent sends its next request when the answer is in: ping at the
            # same pace, so neither meets a link and a machine gone idle more often.
            interval = f"{max(0.01, 2 * delay / 1000):.3f}"
            # Neighbour discovery on a fresh chain can hold the first packets a
            # second (IPv6): one echo first, so that no series starts with it.
            in_client(["ping"] + family + ["-n", "-c", "1", "-w", "5", server])
            for repeat in range(args.repeats):
                system = subprocess.Popen(["ip", "netns", "exec", PREFIX + "c", "ping"] + family +
                                          ["-n", "-c", str(args.count), "-i", interval, "-s", "56", server],
                                          stdout=subprocess.PIPE, text=True)
                out = in_client([args.bin + "/measure-probe"] + family + ["ping", server, str(args.count), "56"])
                system_out, _ = system.communicate(timeout=300)
                figures = re.search(r"= ([\d.]+)/([\d.]+)/", system_out)
                system_min, system_avg = float(figures.group(1)), float(figures.group(2))
                times = [float(t) for t in re.findall(r"time=([\d.]+) ms", system_out)]
                rounded = [max(1, int((t * 1000 + 500) // 1000)) for t in times]
                system_whole = sum(rounded) // len(rounded)
                agent_avg = int(re.search(r"avg_ms=(\d+)", out).group(1))
                agent_min = int(re.search(r"min_ms=(\d+)", out).group(1))
                diff = agent_avg - system_avg
                diffs.append(diff)
                whole_diffs.append(agent_avg - system_whole)
                print(f"{delay:>9} {repeat + 1:>3} {system_avg:>9.3f} {system_whole:>10d} {agent_avg:>9d} "
                      f"{diff:>+6.2f} {system_min:>9.3f} {agent_min:>9d}")
            worst = max(abs(d) for d in diffs)
            verdict = "ok" if worst <= 1.0 else "OUTSIDE 1 ms"
            failures += worst > 1.0
            print(f"ping, delay {delay} ms each way: largest |agent - ping| = {worst:.2f} ms ({verdict}); "
                  f"in whole ms {max(abs(d) for d in whole_diffs)} ms")

            out = in_client(["traceroute"] + family + ["-n", "-I", "-q", "1", "-w", "2", "-m", "10", server])
            system_hops = [l.split()[1] for l in out.splitlines()[1:] if l.strip()]
            out = in_client([args.bin + "/measure-probe"] + family + ["traceroute", server, "10"], check=False)
            agent_hops = [l.split()[2] for l in out.splitlines() if l.startswith("hop ")]
            agent_ms = [l.split()[3:] for l in out.splitlines() if l.startswith("hop ")]
            same = system_hops == agent_hops
            failures += not same
            print(f"traceroute, delay {delay} ms: expected {routers + [server]}")
            print(f"  system : {system_hops}")
            print(f"  agent  : {agent_hops} probe ms {agent_ms}")
            print(f"  hop addresses {'the same' if same else 'DIFFER'}")
        finally:
            run(["bash", netchain, "down", PREFIX], check=False)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
