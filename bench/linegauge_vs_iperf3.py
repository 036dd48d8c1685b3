#!/usr/bin/env python3
"""linegauge + linegauge-server against iperf3, side by side in one run.

1. Loopback, TCP, 1 and 4 connections, the same measured duration, upload and
   download: throughput of each tool, the ratio linegauge/iperf3, and the
   processor time (client + server) per gigabit moved.
2. A client - router - server chain of network namespaces whose router shapes
   both directions with tc tbf (default 50 Mbit/s): both tools' figures and the
   difference of linegauge's average speeds from iperf3's goodput.

Measured alike: linegauge's time-bounded test warms up 2 s per phase before
measuring `duration` seconds, so iperf3 runs duration + 2 s and omits the
first 2 s (-O 2). linegauge's throughput is its 64-bit byte count over the
longest session time ("exact_mbps" of the linegauge --json output: the library's
32-bit speed figures wrap above about 2 Gbit/s per interval); on the shaped
link the library's average speeds (what the agent reports) are compared.
Processor time counts every byte moved, warm-ups included (iperf3: every
interval, omitted ones included; linegauge: the server's record of all bytes).
Runs alternate between the tools and the median of the repeats is reported.
Needs root for the namespaces; the loopback part runs without.
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def proc_cpu(pid):
    """User + system seconds of a running process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def run_measured(argv, timeout):
    """Runs a client; returns (stdout, exit status, cpu seconds, wall seconds)."""
    start = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        raise RuntimeError(f"timed out: {' '.join(argv)}")
    # communicate() reaped the child; its rusage is in RUSAGE_CHILDREN deltas.
    wall = time.monotonic() - start
    return out, err, p.returncode, wall


class ChildrenCpu:
    def __enter__(self):
        r = os.times()
        self.start = r.children_user + r.children_system
        return self

    def __exit__(self, *exc):
        r = os.times()
        self.seconds = r.children_user + r.children_system - self.start


class Server:
    def __init__(self, argv, ready_pattern=None):
        self.log = tempfile.NamedTemporaryFile(prefix="lgbench-", suffix=".log", delete=False)
        self.p = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT)
        self.match = None
        if ready_pattern:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                with open(self.log.name) as f:
                    m = re.search(ready_pattern, f.read())
                if m:
                    self.match = m
                    break
                time.sleep(0.05)
            if not self.match:
                self.stop()
                raise RuntimeError(f"server did not start: {' '.join(argv)}")
        else:
            time.sleep(0.5)

    def cpu(self):
        return proc_cpu(self.p.pid)

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        os.unlink(self.log.name)


def iperf3_run(prefix, host, port, duration, conns, reverse):
    argv = prefix + ["iperf3", "-c", host, "-p", str(port), "-t", str(duration + 2), "-O", "2",
                     "-P", str(conns), "-J"]
    if reverse:
        argv.append("-R")
    with ChildrenCpu() as cpu:
        out, err, rc, wall = run_measured(argv, duration + 60)
    if rc != 0:
        raise RuntimeError(f"iperf3 failed: {err or out}")
    d = json.loads(out)
    goodput = d["end"]["sum_received"]["bits_per_second"]
    moved = sum(i["sum"]["bytes"] for i in d["intervals"])  # omitted intervals included
    return {"bps": goodput, "bytes": moved, "client_cpu": cpu.seconds, "wall": wall}


def linegauge_run(prefix, binary, host, control, test, duration, conns, record):
    argv = prefix + [binary, "--server", host, "--port", str(control), "--test-port", str(test),
                     "--duration", str(duration), "--interval", "1", "--connections", str(conns), "--json"]
    before = len(open(record).read().splitlines()) if os.path.exists(record) else 0
    with ChildrenCpu() as cpu:
        out, err, rc, wall = run_measured(argv, 4 * duration + 60)
    d = json.loads(out)
    if not d["ok"]:
        raise RuntimeError(f"linegauge failed: {d['status']} {d['status_message']}")
    deadline = time.monotonic() + 5
    lines = []
    while time.monotonic() < deadline:
        lines = open(record).read().splitlines()
        if len(lines) > before:
            break
        time.sleep(0.05)
    rec = json.loads(lines[-1])
    return {
        "up_bps": d["upload"]["exact_mbps"] * 1e6,
        "down_bps": d["download"]["exact_mbps"] * 1e6,
        "avg_up_bps": d["upload"]["avg_bps"],
        "avg_down_bps": d["download"]["avg_bps"],
        "bytes": rec["upload_bytes"] + rec["download_bytes"],
        "client_cpu": cpu.seconds,
        "wall": wall,
    }


def med(values):
    return statistics.median(values)


def loopback(args):
    print(f"== Loopback, TCP, measured duration {args.duration} s, median of {args.repeats} runs ==", flush=True)
    record = tempfile.mktemp(prefix="lgbench-record-", suffix=".json")
    lg = Server([os.path.join(args.bin, "linegauge-server"), "--quiet", "--record", record],
                r"control (\d+) test (\d+)")
    control, test = lg.match.group(1), lg.match.group(2)
    iperf_port = 5201 + os.getpid() % 1000
    ip = Server(["iperf3", "-s", "-p", str(iperf_port)])
    results = {}
    try:
        for conns in (1, 4):
            rows = {"ip_up": [], "ip_down": [], "lg_up": [], "lg_down": [], "ip_cpg": [], "lg_cpg": []}
            for r in range(args.repeats):
                # iperf3 upload and download, then linegauge (both phases in one test).
                s0 = ip.cpu()
                up = iperf3_run([], "127.0.0.1", iperf_port, args.duration, conns, False)
                down = iperf3_run([], "127.0.0.1", iperf_port, args.duration, conns, True)
                ip_cpu = up["client_cpu"] + down["client_cpu"] + (ip.cpu() - s0)
                ip_gbit = (up["bytes"] + down["bytes"]) * 8 / 1e9
                s0 = lg.cpu()
                g = linegauge_run([], os.path.join(args.bin, "linegauge"), "127.0.0.1", control, test,
                                  args.duration, conns, record)
                lg_cpu = g["client_cpu"] + (lg.cpu() - s0)
                lg_gbit = g["bytes"] * 8 / 1e9
                rows["ip_up"].append(up["bps"])
                rows["ip_down"].append(down["bps"])
                rows["lg_up"].append(g["up_bps"])
                rows["lg_down"].append(g["down_bps"])
                rows["ip_cpg"].append(ip_cpu / ip_gbit * 1000)
                rows["lg_cpg"].append(lg_cpu / lg_gbit * 1000)
                print(f"  run {r + 1} x{conns}: iperf3 up {up['bps'] / 1e9:.2f} down {down['bps'] / 1e9:.2f} Gbit/s, "
                      f"{ip_cpu / ip_gbit * 1000:.1f} ms/Gbit; linegauge up {g['up_bps'] / 1e9:.2f} "
                      f"down {g['down_bps'] / 1e9:.2f} Gbit/s, {lg_cpu / lg_gbit * 1000:.1f} ms/Gbit", flush=True)
            results[conns] = {k: med(v) for k, v in rows.items()}
            results[conns].update({k + "_range": (min(v), max(v)) for k, v in rows.items()})
    finally:
        lg.stop()
        ip.stop()
        if os.path.exists(record):
            os.unlink(record)

    print()
    print(f"{'conns':>5} {'direction':<9} {'iperf3 Gbit/s':>14} {'linegauge Gbit/s':>17} {'ratio':>7}"
          f"   (range over the runs: iperf3; linegauge)")
    ok = True
    for conns, m in results.items():
        for direction in ("up", "down"):
            ratio = m[f"lg_{direction}"] / m[f"ip_{direction}"]
            ok = ok and ratio >= 0.95
            ip_lo, ip_hi = m[f"ip_{direction}_range"]
            lg_lo, lg_hi = m[f"lg_{direction}_range"]
            print(f"{conns:>5} {'upload' if direction == 'up' else 'download':<9} {m[f'ip_{direction}'] / 1e9:>14.2f} "
                  f"{m[f'lg_{direction}'] / 1e9:>17.2f} {ratio:>7.3f}   ({ip_lo / 1e9:.1f}-{ip_hi / 1e9:.1f}; "
                  f"{lg_lo / 1e9:.1f}-{lg_hi / 1e9:.1f})")
    print()
    print(f"{'conns':>5} {'iperf3 ms CPU/Gbit':>19} {'linegauge ms CPU/Gbit':>22} {'ratio':>7}   (client + server)")
    cpu_ok = True
    for conns, m in results.items():
        ratio = m["lg_cpg"] / m["ip_cpg"]
        cpu_ok = cpu_ok and ratio <= 1.1
        print(f"{conns:>5} {m['ip_cpg']:>19.1f} {m['lg_cpg']:>22.1f} {ratio:>7.3f}")
    print()
    print(f"target throughput ratio >= 0.95: {'met' if ok else 'MISSED'}")
    print(f"target CPU per gigabit <= 1.1 x iperf3: {'met' if cpu_ok else 'MISSED'}")
    return ok and cpu_ok


def sh(*argv):
    subprocess.run(list(argv), check=True, stdout=subprocess.DEVNULL)


class ShapedChain:
    """client (10.77.1.1) - router - server (10.77.2.2); the router shapes both ways."""

    def __init__(self, rate):
        tag = str(os.getpid())
        self.c, self.r, self.s = f"lgbc{tag}", f"lgbr{tag}", f"lgbs{tag}"
        self.rate = rate

    def __enter__(self):
        try:
            self._build()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _build(self):
        c, r, s = self.c, self.r, self.s
        for ns in (c, r, s):
            sh("ip", "netns", "add", ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "link", "add", "c0", "netns", c, "type", "veth", "peer", "name", "r0", "netns", r)
        sh("ip", "link", "add", "s0", "netns", s, "type", "veth", "peer", "name", "r1", "netns", r)
        sh("ip", "-n", c, "addr", "add", "10.77.1.1/24", "dev", "c0")
        sh("ip", "-n", r, "addr", "add", "10.77.1.2/24", "dev", "r0")
        sh("ip", "-n", r, "addr", "add", "10.77.2.1/24", "dev", "r1")
        sh("ip", "-n", s, "addr", "add", "10.77.2.2/24", "dev", "s0")
        for ns, dev in ((c, "c0"), (r, "r0"), (r, "r1"), (s, "s0")):
            sh("ip", "-n", ns, "link", "set", dev, "up")
        sh("ip", "-n", c, "route", "add", "default", "via", "10.77.1.2")
        sh("ip", "-n", s, "route", "add", "default", "via", "10.77.2.1")
        sh("ip", "netns", "exec", r, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        # Shape on the router, both directions: r0 carries the download, r1 the upload.
        for dev in ("r0", "r1"):
            sh("ip", "netns", "exec", r, "tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate", self.rate,
               "burst", "32kb", "latency", "50ms")

    def __exit__(self, *exc):
        for ns in (self.c, self.r, self.s):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)

    def prefix(self, ns):
        return ["ip", "netns", "exec", ns]


def shaped(args):
    if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("tc"):
        print("== Shaped link: skipped (needs root, ip and tc) ==")
        return True
    cc = open("/proc/sys/net/ipv4/tcp_congestion_control").read().strip()
    print(f"\n== Shaped link: client - router - server namespaces, tbf {args.rate} both ways, TCP ({cc}), "
          f"measured duration {args.duration} s, median of {args.repeats} runs ==", flush=True)
    ok = True
    with ShapedChain(args.rate) as chain:
        record = tempfile.mktemp(prefix="lgbench-record-", suffix=".json")
        lg = Server(chain.prefix(chain.s) + [os.path.join(args.bin, "linegauge-server"), "--bind", "10.77.2.2",
                                             "--quiet", "--record", record], r"control (\d+) test (\d+)")
        control, test = lg.match.group(1), lg.match.group(2)
        ip = Server(chain.prefix(chain.s) + ["iperf3", "-s", "-B", "10.77.2.2", "-p", "5201"])
        rows = []
        try:
            for conns in (1, 4):
                m = {"ip_up": [], "ip_down": [], "lg_up": [], "lg_down": [], "lg_x_up": [], "lg_x_down": []}
                for r in range(args.repeats):
                    up = iperf3_run(chain.prefix(chain.c), "10.77.2.2", 5201, args.duration, conns, False)
                    down = iperf3_run(chain.prefix(chain.c), "10.77.2.2", 5201, args.duration, conns, True)
                    g = linegauge_run(chain.prefix(chain.c), os.path.join(args.bin, "linegauge"), "10.77.2.2",
                                      control, test, args.duration, conns, record)
                    m["ip_up"].append(up["bps"])
                    m["ip_down"].append(down["bps"])
                    m["lg_up"].append(g["avg_up_bps"])
                    m["lg_down"].append(g["avg_down_bps"])
                    m["lg_x_up"].append(g["up_bps"])
                    m["lg_x_down"].append(g["down_bps"])
                    print(f"  run {r + 1} x{conns}: iperf3 up {up['bps'] / 1e6:.2f} down {down['bps'] / 1e6:.2f} "
                          f"Mbit/s; linegauge avg up {g['avg_up_bps'] / 1e6:.2f} down {g['avg_down_bps'] / 1e6:.2f} "
                          f"Mbit/s", flush=True)
                rows.append((conns, {k: med(v) for k, v in m.items()}))
        finally:
            lg.stop()
            ip.stop()
            if os.path.exists(record):
                os.unlink(record)
    print()
    print(f"{'conns':>5} {'direction':<9} {'iperf3 goodput':>15} {'linegauge avg':>14} {'(64-bit)':>9} {'diff':>8}")
    for conns, m in rows:
        for direction in ("up", "down"):
            diff = (m[f"lg_{direction}"] / m[f"ip_{direction}"] - 1) * 100
            ok = ok and abs(diff) <= 2.0
            print(f"{conns:>5} {'upload' if direction == 'up' else 'download':<9} "
                  f"{m[f'ip_{direction}'] / 1e6:>10.2f} Mb/s {m[f'lg_{direction}'] / 1e6:>9.2f} Mb/s "
                  f"{m[f'lg_x_{direction}'] / 1e6:>9.2f} {diff:>+7.2f}%")
    print()
    print(f"target shaped link within 2% of iperf3: {'met' if ok else 'MISSED'}")
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder with linegauge and linegauge-server")
    parser.add_argument("--duration", type=int, default=10, help="measured seconds per phase (default 10)")
    parser.add_argument("--repeats", type=int, default=3, help="runs per figure; the median is shown (default 3)")
    parser.add_argument("--rate", default="50mbit", help="tbf rate of the shaped link (default 50mbit)")
    parser.add_argument("--skip-loopback", action="store_true")
    parser.add_argument("--skip-shaped", action="store_true")
    args = parser.parse_args()
    for tool in ("linegauge", "linegauge-server"):
        if not os.access(os.path.join(args.bin, tool), os.X_OK):
            sys.exit(f"{tool} not found in {args.bin}: build first")
    if not shutil.which("iperf3"):
        sys.exit("iperf3 not installed")
    print(f"machine: {os.cpu_count()} processors, load average {os.getloadavg()[0]:.2f} at start")
    ok = True
    if not args.skip_loopback:
        ok = loopback(args) and ok
    if not args.skip_shaped:
        ok = shaped(args) and ok
    print(f"\nload average at the end {os.getloadavg()[0]:.2f}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
