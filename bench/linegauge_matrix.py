#!/usr/bin/env python3
"""linegauge against iperf3 on links that look like households' lines.

A client - router - server chain of network namespaces (lab/linkdelay/netchain):
the router shapes both directions with tc tbf, holds packets with linkdelay
(each direction: the round trip grows by twice the delay) and drops a share
with iptables' statistic match. For every case of the matrix, in the same run
on the same link:

  TCP (1 and 4 connections, upload and download): linegauge's average speed
  (the library's figure the agent posts) against iperf3's per-second receiver
  figures over the same measured seconds (iperf3 runs D+2 s; its first 2 s are
  left out as linegauge's warm-up is), and both against the link's ceiling
  (tbf rate x 1448/1514). --iperf3-download-skip S leaves out S seconds of
  iperf3's download instead, to compare connections of the same age:
  linegauge downloads over the connections its upload opened, and a BBR
  sender whose minimum round trip dates from the handshake drains every flow
  to 4 packets (ProbeRTT) 10 s later, in linegauge's window on short lines.
  UDP flow-bounded: the datagram loss linegauge reports in each direction
  against the injected loss.

Targets: TCP within 2% of iperf3; UDP loss within 0.5 percentage points.
Needs root. Run as bench/linegauge_matrix.sh.
"""

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from linegauge_vs_iperf3 import Server, run_measured  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETCHAIN = os.path.join(ROOT, "lab", "linkdelay", "netchain")


class Chain:
    def __init__(self, prefix, net, rate, delay_ms, loss, linkdelay):
        self.prefix = prefix
        argv = ["bash", NETCHAIN, "up", prefix, "--net", net, "--rate", rate, "--linkdelay", linkdelay]
        if delay_ms:
            argv += ["--delay", str(delay_ms)]
        if loss:
            argv += ["--loss", str(loss)]
        out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
        self.nodes = {}
        for line in out.splitlines():
            role, ns, address = line.split()
            self.nodes[role] = (ns, address)

    def prefix_of(self, role):
        return ["ip", "netns", "exec", self.nodes[role][0]]

    def address(self, role):
        return self.nodes[role][1]

    def down(self):
        subprocess.run(["bash", NETCHAIN, "down", self.prefix], capture_output=True)


def rate_bps(rate):
    units = {"kbit": 1e3, "mbit": 1e6, "gbit": 1e9}
    for unit, factor in units.items():
        if rate.endswith(unit):
            return float(rate[: -len(unit)]) * factor
    return float(rate)


def iperf3_receiver(chain, port, duration, conns, reverse, per_second=None, skip=2):
    """Mean of iperf3's per-second receiver figures over seconds skip .. skip+duration
    (each of those seconds appended to per_second, bit/s)."""
    argv = chain.prefix_of("client") + ["iperf3", "-c", chain.address("server"), "-p", str(port),
                                         "-t", str(duration + skip), "-P", str(conns), "-J", "--get-server-output"]
    if reverse:
        argv.append("-R")
    out, err, rc, _ = run_measured(argv, duration + 60)
    if rc != 0:
        raise RuntimeError(f"iperf3 failed: {err or out[:300]}")
    d = json.loads(out)
    intervals = d["intervals"] if reverse else d["server_output_json"]["intervals"]
    bits = seconds = 0.0
    for i in intervals[skip:skip + duration]:  # the seconds after the warm-up
        bits += i["sum"]["bytes"] * 8
        seconds += i["sum"]["seconds"]
        if per_second is not None and i["sum"]["seconds"]:
            per_second.append(i["sum"]["bytes"] * 8 / i["sum"]["seconds"])
    return bits / seconds if seconds else 0.0


def linegauge(chain, binary, control, test, extra):
    argv = chain.prefix_of("client") + [binary, "--server", chain.address("server"), "--port", str(control),
                                         "--test-port", str(test), "--json"] + extra
    out, err, rc, _ = run_measured(argv, 180)
    d = json.loads(out)
    if not d["ok"]:
        raise RuntimeError(f"linegauge failed: {d['status']} {d['status_message']}")
    return d


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", required=True)
    p.add_argument("--duration", type=int, default=5, help="measured seconds per TCP phase")
    p.add_argument("--rates", default="20mbit,100mbit,500mbit")
    p.add_argument("--rtts", default="0,20,80", help="added round trips, ms")
    p.add_argument("--losses", default="0,1", help="TCP cases: random loss, percent each direction")
    p.add_argument("--conns", default="1,4")
    p.add_argument("--udp-losses", default="0,1,5")
    p.add_argument("--udp-rtts", default="0,80")
    p.add_argument("--udp-duration", type=int, default=10)
    p.add_argument("--prefix", default="q11b", help="namespace prefix of the chain (unique per user)")
    p.add_argument("--net", default="10.211", help="address block of the chain, 10.B")
    p.add_argument("--iperf3-download-skip", type=int, default=2,
                   help="iperf3 download seconds left out before the measured ones (default 2, the warm-up)")
    p.add_argument("--per-second", action="store_true", help="print the per-second figures of both")
    p.add_argument("--skip-tcp", action="store_true")
    p.add_argument("--skip-udp", action="store_true")
    args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root")
    linkdelay = os.path.join(args.bin, "linkdelay")
    print(f"machine: {os.cpu_count()} processors, load average {os.getloadavg()[0]:.2f} at start", flush=True)
    failures = 0

    def serve(chain):
        lg = Server(chain.prefix_of("server") + [os.path.join(args.bin, "linegauge-server"), "--bind",
                                                 chain.address("server"), "--quiet"], r"control (\d+) test (\d+)")
        ip = Server(chain.prefix_of("server") + ["iperf3", "-s", "-J", "-B", chain.address("server"), "-p", "5201"])
        return lg, ip

    if not args.skip_tcp:
        print(f"\n== TCP, measured {args.duration} s per phase; iperf3 = mean of its per-second receiver figures "
              f"over the same seconds ==", flush=True)
        print(f"{'rate':>8} {'rtt':>4} {'loss':>4} {'conns':>5} {'dir':>4} {'ceiling':>8} {'iperf3':>8} "
              f"{'linegauge':>9} {'diff':>7}  (Mbit/s)   load", flush=True)
        for rate in args.rates.split(","):
            for rtt in (int(x) for x in args.rtts.split(",")):
                for loss in (float(x) for x in args.losses.split(",")):
                    chain = Chain(args.prefix, args.net, rate, rtt // 2, loss, linkdelay)
                    lg = ip = None
                    try:
                        lg, ip = serve(chain)
                        control, test = lg.match.group(1), lg.match.group(2)
                        ceiling = rate_bps(rate) * 1448 / 1514
                        for conns in (int(x) for x in args.conns.split(",")):
                            try:
                                seconds = {"up": [], "down": []}
                                up = iperf3_receiver(chain, 5201, args.duration, conns, False, seconds["up"])
                                down = iperf3_receiver(chain, 5201, args.duration, conns, True, seconds["down"],
                                                       args.iperf3_download_skip)
                                g = linegauge(chain, os.path.join(args.bin, "linegauge"), control, test,
                                              ["--duration", str(args.duration), "--interval", "1",
                                               "--connections", str(conns)])
                            except Exception as e:  # noqa: BLE001 - report and go on
                                print(f"{rate:>8} {rtt:>4} {loss:>4g} {conns:>5} error: {e}", flush=True)
                                failures += 1
                                continue
                            for direction, ref, mine in (("up", up, g["upload"]["avg_bps"]),
                                                         ("down", down, g["download"]["avg_bps"])):
                                diff = (mine / ref - 1) * 100 if ref else float("nan")
                                ok = abs(diff) <= 2.0
                                failures += 0 if ok else 1
                                print(f"{rate:>8} {rtt:>4} {loss:>4g} {conns:>5} {direction:>4} "
                                      f"{ceiling / 1e6:>8.2f} {ref / 1e6:>8.2f} {mine / 1e6:>9.2f} {diff:>+6.2f}% "
                                      f"{'' if ok else 'MISSED'}  {os.getloadavg()[0]:.1f}", flush=True)
                                if args.per_second:
                                    side = g["upload" if direction == "up" else "download"]
                                    mine_s = " ".join(f"{i['speed_bps'] / 1e6:.2f}" for i in side["intervals"])
                                    ref_s = " ".join(f"{x / 1e6:.2f}" for x in seconds[direction])
                                    print(f"{'':>36} per second: iperf3 {ref_s} | linegauge {mine_s}", flush=True)
                    finally:
                        for s in (lg, ip):
                            if s:
                                s.stop()
                        chain.down()

    if not args.skip_udp:
        print(f"\n== UDP flow-bounded, 200-byte datagrams every 1 ms, {args.udp_duration} s: reported loss against "
              f"the injected loss (each direction) ==", flush=True)
        print(f"{'rtt':>4} {'loss%':>5} {'up written':>10} {'up read':>8} {'up loss%':>8} {'down written':>12} "
              f"{'down read':>9} {'down loss%':>10}", flush=True)
        for rtt in (int(x) for x in args.udp_rtts.split(",")):
            for loss in (float(x) for x in args.udp_losses.split(",")):
                chain = Chain(args.prefix, args.net, "100mbit", rtt // 2, loss, linkdelay)
                lg = None
                try:
                    lg = Server(chain.prefix_of("server") + [os.path.join(args.bin, "linegauge-server"), "--bind",
                                                             chain.address("server"), "--quiet"],
                                r"control (\d+) test (\d+)")
                    control, test = lg.match.group(1), lg.match.group(2)
                    g = linegauge(chain, os.path.join(args.bin, "linegauge"), control, test,
                                  ["--flow", "--duration", str(args.udp_duration), "--packet-size", "200",
                                   "--packet-interval", "1", "--test-timeout", "60"])
                    d = g["datagrams"]
                    up_loss = (d["upload_written"] - d["upload_read"]) / max(d["upload_written"], 1) * 100
                    down_loss = (d["download_written"] - d["download_read"]) / max(d["download_written"], 1) * 100
                    ok = abs(up_loss - loss) <= 0.5 and abs(down_loss - loss) <= 0.5
                    failures += 0 if ok else 1
                    print(f"{rtt:>4} {loss:>5g} {d['upload_written']:>10} {d['upload_read']:>8} {up_loss:>8.2f} "
                          f"{d['download_written']:>12} {d['download_read']:>9} {down_loss:>10.2f} "
                          f"{'' if ok else 'MISSED'}", flush=True)
                except Exception as e:  # noqa: BLE001
                    print(f"{rtt:>4} {loss:>5g} error: {e}", flush=True)
                    failures += 1
                finally:
                    if lg:
                        lg.stop()
                    chain.down()
    print(f"\nload average at the end {os.getloadavg()[0]:.2f}; {failures} case(s) missed or failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
