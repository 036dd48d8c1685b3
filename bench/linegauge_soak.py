#!/usr/bin/env python3
"""Many consecutive short speed tests in one client process against one lab
server: memory, threads and open files of both, from /proc, at test 10 and
at the end. No growth is the target. Loopback, no root needed.

  bench/linegauge_soak.py --bin build/bin [--tests 500] [--connections 2] [--udp]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from linegauge_vs_iperf3 import Server  # noqa: E402


def sample(pid):
    with open(f"/proc/{pid}/status") as f:
        status = f.read()
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, threads, fds


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", required=True)
    p.add_argument("--tests", type=int, default=500)
    p.add_argument("--connections", type=int, default=2)
    p.add_argument("--udp", action="store_true")
    args = p.parse_args()
    server = Server([os.path.join(args.bin, "linegauge-server"), "--quiet"], r"control (\d+) test (\d+)")
    control, test = server.match.group(1), server.match.group(2)
    progress = tempfile.NamedTemporaryFile(prefix="lgsoak-", suffix=".log", delete=False)
    argv = [os.path.join(args.bin, "linegauge"), "--server", "127.0.0.1", "--port", control, "--test-port", test,
            "--bytes", "--duration", "300000", "--interval", "100000", "--repeat", str(args.tests), "--json"]
    argv += ["--udp"] if args.udp else ["--connections", str(args.connections)]
    client = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=progress)
    marks = {}
    wanted = [10, args.tests // 4, args.tests // 2, args.tests - 1]
    start = time.monotonic()
    try:
        while client.poll() is None and time.monotonic() - start < 1800:
            with open(progress.name) as f:
                done = sum(1 for _ in f)
            for w in wanted:
                if done >= w and w not in marks:
                    try:
                        marks[w] = (done, sample(client.pid), sample(server.p.pid))
                    except (FileNotFoundError, AttributeError):
                        pass
            time.sleep(0.05)
        client.wait(timeout=60)
    finally:
        if client.poll() is None:
            client.kill()
        with open(progress.name) as f:
            lines = f.read().splitlines()
        server_end = sample(server.p.pid)
        server.stop()
        os.unlink(progress.name)
    failed = [line for line in lines if "failed" in line]
    print(f"{len(lines)} tests, {len(failed)} failed, {time.monotonic() - start:.1f} s; "
          f"load average {os.getloadavg()[0]:.2f}")
    print(f"{'after test':>10} {'client RSS kB':>14} {'threads':>8} {'fds':>5} {'server RSS kB':>14} {'threads':>8} "
          f"{'fds':>5}")
    for w in sorted(marks):
        done, c, s = marks[w]
        print(f"{done:>10} {c[0]:>14} {c[1]:>8} {c[2]:>5} {s[0]:>14} {s[1]:>8} {s[2]:>5}")
    print(f"{'(idle)':>10} {'':>14} {'':>8} {'':>5} {server_end[0]:>14} {server_end[1]:>8} {server_end[2]:>5}")
    if len(marks) >= 2:
        first, last = marks[min(marks)], marks[max(marks)]
        grew = last[1][1] != first[1][1] or last[1][2] != first[1][2] or last[2][2] != first[2][2]
        print("threads/fds growth: " + ("YES" if grew else "none") +
              f"; client RSS {last[1][0] - first[1][0]:+d} kB, server RSS {last[2][0] - first[2][0]:+d} kB")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
