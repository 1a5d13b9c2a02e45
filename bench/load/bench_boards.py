#!/usr/bin/env python3
"""bench_boards: velka-load with a real Forth as the board (Debian's gforth behind a pty, as
in tests/load/test_boards.py), measured side by side in one run, rounds alternating:

  1. gforth's ANS core test suite (with its tester) uploaded with --board gforth, lines/s
     from velka-load's start to its exit, beside a minimal feeder in C (forthfeed.c, built
     here) that sends the same lines and waits for gforth's prompt (" ok" or " compiled" and
     a line end) after each: the least such a handshake costs. Both are timed from their
     start to their exit. Each upload gets a gforth of its own.
  2. a rejected line: a file whose line 200 is an unknown word; the time from the last byte
     of gforth's error rows, as velka-load's log stamps its arrival, to the log's "stopped"
     event, the rejection.

No Wine is needed. Run (velka-load in Release, as bench/load/run builds it):
  cmake -S . -B build/load -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKA_LOAD_ONLY=ON
  cmake --build build/load && python3 bench/load/bench_boards.py [--rounds N]
"""
import argparse
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
LOAD = Path(os.environ.get("VELKA_LOAD", ROOT / "build" / "load" / "velka-load"))
GOAL_RATE = 0.9     # velka-load's lines/s of the feeder's
GOAL_REJECT = 0.25  # seconds from the last error byte to the rejection
FAILURES = ("--error", "INCORRECT RESULT: ", "--error", "WRONG NUMBER OF RESULTS: ")
PROMPT = re.compile(rb" (ok|compiled)[\r\n]")


class Gforth:
    def __init__(self, link):
        self.link = link
        self.proc = subprocess.Popen(
            ["socat", "PTY,link=%s,raw,echo=0" % link, "EXEC:gforth,pty,stderr,setsid,ctty"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(link):
            if time.monotonic() > deadline:
                sys.exit("socat made no pty")
            time.sleep(0.01)
        time.sleep(0.3)  # gforth started and reading

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def suite_file(workdir):
    tests = sorted(Path("/usr/share/gforth").glob("*/test/coretest.fs"))
    if not tests:
        sys.exit("gforth's test suite is not installed (scripts/install-deps installs gforth)")
    here = tests[-1].parent
    path = workdir / "suite.fs"
    path.write_text("#include %s/ttester.fs\n: { T{ ;\n: } }T ;\nHEX\n#include %s/coretest.fs\n"
                    % (here, here))
    return path


def run_load(args, workdir):
    t0 = time.monotonic()
    r = subprocess.run([str(LOAD), *args], cwd=workdir, stdin=subprocess.DEVNULL,
                       capture_output=True)
    return time.monotonic() - t0, r


def suite_lines(suite, workdir):
    """The lines velka-load sends, as -v shows them (an untimed upload)."""
    board = Gforth(str(workdir / "lines"))
    try:
        _, r = run_load(["-v", "--board", "gforth", *FAILURES, "-d", board.link, str(suite)],
                        workdir)
    finally:
        board.stop()
    if r.returncode != 0:
        sys.exit("velka-load failed: %s" % r.stderr.decode())
    return [m.group(1) for m in re.finditer(rb"^<\d+> (.*)$", r.stdout, re.M)]


def build_feeder(workdir):
    exe = workdir / "forthfeed"
    subprocess.run(["cc", "-O2", "-Wall", "-o", str(exe), str(HERE / "forthfeed.c")], check=True)
    return exe


def feed(feeder, link, lines):
    """The minimal feeder (forthfeed.c): each line, then gforth's prompt. Seconds from its
    start to its exit, as velka-load's are counted."""
    t0 = time.monotonic()
    subprocess.run([str(feeder), link], input=b"".join(l + b"\n" for l in lines),
                   capture_output=True, check=True)
    return time.monotonic() - t0


def stamp(text):
    return datetime.strptime(text, "%H:%M:%S.%f")


def reject_latency(workdir, n):
    path = workdir / "fault.fs"
    path.write_text("".join("%d drop\n" % i for i in range(1, 200)) + "nosuchword\n1 .\n")
    board = Gforth(str(workdir / ("fault%d" % n)))
    log = workdir / ("fault%d.log" % n)
    try:
        _, r = run_load(["--board", "gforth", "-l", str(log), "-d", board.link, str(path)],
                        workdir)
    finally:
        board.stop()
    if r.returncode != 1 or b"fault.fs:200:" not in r.stderr:
        sys.exit("the fault was not found: %s" % r.stderr.decode())
    text = log.read_text()
    last = re.findall(r"^(\S+) < ", text, re.M)[-1]
    stopped = re.search(r"^(\S+) \* upload of .* stopped", text, re.M).group(1)
    return (stamp(stopped) - stamp(last)).total_seconds()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--rounds", type=int, default=21)
    p.add_argument("--each", action="store_true", help="print every round's figures too")
    args = p.parse_args()
    if not LOAD.is_file() or not shutil.which("gforth") or not shutil.which("socat"):
        sys.exit("needs %s, gforth and socat" % LOAD)
    workdir = Path(tempfile.mkdtemp(prefix="bench-boards-"))
    suite = suite_file(workdir)
    lines = suite_lines(suite, workdir)
    feeder = build_feeder(workdir)
    load_rates, feed_rates, latencies = [], [], []
    for n in range(args.rounds):
        for who in (("load", "feed") if n % 2 == 0 else ("feed", "load")):
            board = Gforth(str(workdir / ("%s%d" % (who, n))))
            try:
                if who == "load":
                    wall, r = run_load(["--board", "gforth", *FAILURES, "-d", board.link,
                                        str(suite)], workdir)
                    if r.returncode != 0:
                        sys.exit("velka-load failed: %s" % r.stderr.decode())
                    load_rates.append(len(lines) / wall)
                else:
                    feed_rates.append(len(lines) / feed(feeder, board.link, lines))
            finally:
                board.stop()
        latencies.append(reject_latency(workdir, n))
        if args.each:
            print("round %d: velka-load %.0f, feeder %.0f lines/s; rejected after %.3f s"
                  % (n + 1, load_rates[-1], feed_rates[-1], latencies[-1]), flush=True)
    shutil.rmtree(workdir, ignore_errors=True)
    load_rate, feed_rate = statistics.median(load_rates), statistics.median(feed_rates)
    # Each round's two uploads ran back to back: their ratio is the one least moved by
    # whatever else the machine was doing.
    ratio = statistics.median(a / b for a, b in zip(load_rates, feed_rates))
    worst = max(latencies)
    print("machine: %s, %d cores, load average %.1f; %s" % (
        platform.machine(), os.cpu_count(), os.getloadavg()[0], LOAD))
    print("gforth core suite, %d lines, %d rounds (medians):" % (len(lines), args.rounds))
    print("  velka-load --board gforth  %8.0f lines/s (start to exit)" % load_rate)
    print("  minimal feeder             %8.0f lines/s (start to exit)" % feed_rate)
    print("  ratio %.2f, median of the rounds' (goal >= %.2f) %s; of the medians %.2f"
          % (ratio, GOAL_RATE, "met" if ratio >= GOAL_RATE else "NOT MET", load_rate / feed_rate))
    print("rejection after gforth's last error byte: median %.3f s, worst %.3f s "
          "(goal <= %.2f s) %s" % (statistics.median(latencies), worst, GOAL_REJECT,
                                   "met" if worst <= GOAL_REJECT else "NOT MET"))


if __name__ == "__main__":
    main()
