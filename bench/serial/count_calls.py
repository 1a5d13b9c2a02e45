#!/usr/bin/env python3
"""count_calls: where Velka.exe's time goes under Wine, counted rather than timed. It runs
the serial benchmark's upload, burst and paced stream with Wine's relay trace on
(WINEDEBUG=+relay,+server) for Velka.exe and baseline.exe, and counts, per thread, the
Windows calls each program's own code makes (a relay "Call" whose return address lies in the
program's image), every relayed call (the DLLs' calls into one another too) and the
wineserver requests. Each count is divided by the lines uploaded or by the 80-byte blocks
received. Counts do not depend on how busy the machine is; the relay makes every call some
hundred times slower, so the timing of a stream changes (more bytes queue between reads),
which the counts per block show.

Run: bench/serial/run builds what it needs; then
  VELKA_BUILD=$PWD/build python3 bench/serial/count_calls.py --lines 200 --bytes 40000
"""
import argparse
import collections
import re
import struct
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_serial as b  # noqa: E402

TRACE_ENV = {"WINEDEBUG": "+relay,+server,+loaddll,+timestamp,+pid"}
# "12345.678:0020:0124:Call KERNEL32.ReadFile(...) ret=0040213c": time, process, thread.
CALL = re.compile(r"^(?:\d+\.\d+:)?([0-9a-f]{4}):([0-9a-f]{4}):Call ([\w.]+)\(.*\) ret=([0-9a-f]+)")
# The wineserver's trace of a request: "0124: get_handle_fd( handle=0050 )".
REQUEST = re.compile(r"^(?:\d+\.\d+:)?([0-9a-f]{4}): (\w+)\(")
SHOWN = 14  # the calls shown per thread, the most frequent first
BLOCK = 80  # bytes the receivers read at most at a time


def image_range(exe):
    """(first, last) address of the PE image of `exe` as loaded at its preferred base."""
    data = Path(exe).read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    base = struct.unpack_from("<Q" if magic == 0x20B else "<I", data, opt + (24 if magic == 0x20B else 28))[0]
    size = struct.unpack_from("<I", data, opt + 56)[0]
    return base, base + size


# "12345.678:0020:0024:trace:loaddll:build_module Loaded L"Z:\\...\\Velka.exe" at 00400000"
LOADED = re.compile(r"^(?:\d+\.\d+:)?([0-9a-f]{4}):[0-9a-f]{4}:trace:loaddll:.*Loaded L\"(.*?)\"")


def program_pid(log, exe):
    """The Windows process id of the program: the one that loaded `exe` (a console program
    has a console host started before it, which writes to the same log)."""
    name, first = Path(exe).name.lower(), None
    with open(log, errors="replace") as f:
        for line in f:
            m = LOADED.match(line)
            if m and m.group(2).replace("\\\\", "\\").lower().endswith("\\" + name):
                return m.group(1)
            m = CALL.match(line) if first is None else None
            first = m.group(1) if m else first
    return first  # no load traced: the first process to write


def count(log, image, pid):
    """Per thread of process `pid`: Counters of own calls, all relayed calls and server
    requests. Programs that it starts (Wine's services) trace into the same log."""
    own = collections.defaultdict(collections.Counter)
    tids = collections.defaultdict(set)
    every = collections.defaultdict(collections.Counter)
    requests = collections.defaultdict(collections.Counter)
    first, last = image
    with open(log, errors="replace") as f:
        for line in f:
            m = CALL.match(line)
            if m:
                pid, tid, name, ret = m.group(1), m.group(2), m.group(3), int(m.group(4), 16)
                tids[pid].add(tid)
                every[tid][name] += 1
                if first <= ret < last:
                    own[tid][name] += 1
                continue
            m = REQUEST.match(line)
            if m and ") = " not in line:  # a request, not its reply
                requests[m.group(1)][m.group(2)] += 1
    mine = tids[pid]
    return tuple({t: c for t, c in x.items() if t in mine} for x in (own, every, requests))


def report(title, unit, units, counted):
    own, every, requests = counted
    out = ["", "%s: per %s (%d %ss)" % (title, unit, units, unit)]
    empty = collections.Counter()
    tids = sorted(set(own) | set(requests), key=lambda t: -sum(every.get(t, empty).values()))
    for tid in tids:
        n_own, n_all, n_req = (sum(x.get(tid, empty).values()) for x in (own, every, requests))
        if n_own + n_req < units / 10:  # threads that did nothing per unit: start-up, dialogs
            continue
        out.append("  thread %s: own calls %.1f, all relayed calls %.1f, server requests %.1f"
                   % (tid, n_own / units, n_all / units, n_req / units))
        for name, n in own.get(tid, empty).most_common(SHOWN):
            out.append("    %-36s %7.2f" % (name, n / units))
        if requests.get(tid):
            out.append("    server: " + ", ".join("%s %.2f" % (k, v / units) for k, v in
                                                  requests[tid].most_common(8)))
    return out


class Counting(b.Bench):
    """The benchmark's parts with the relay trace on for the program measured. Only what
    falls inside the part's measured window is counted: the benchmark reads the CPU at its
    start and its end, and there the trace's length is noted."""

    def run_traced(self, part, *args):
        original = self.s.run
        self.runs, self.marks, self.first_lines = [], [], None

        def run(exe, *a, cwd=None, env=None):
            r = original(exe, *a, cwd=cwd, env=dict(env or {}, **TRACE_ENV))
            self.runs.append(r)
            return r

        self.s.run = run
        try:
            return part(*args)
        finally:
            self.s.run = original

    def cpu_now(self, program):
        self.marks.append(self.runs[0].stderr_path.stat().st_size)
        return super().cpu_now(program)

    def wait_times(self, board, done, timeout, lines=None):
        t = super().wait_times(board, done, timeout, lines)
        if self.first_lines is None:
            self.first_lines = t["lines"]
        return t


def cut(path, start, end, into):
    with open(path, "rb") as f:
        f.seek(start)
        Path(into).write_bytes(f.read(end - start))
    return into


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__.split("\n\n", 1)[1])
    p.add_argument("--lines", type=int, default=200, help="lines uploaded (default 200)")
    p.add_argument("--bytes", type=int, default=40000, help="burst size (default 40000)")
    p.add_argument("--stream-seconds", type=int, default=10,
                   help="seconds of the paced stream (default 10)")
    p.add_argument("--baud", type=int, default=115200)
    p.add_argument("--only", choices=("fast", "receive", "soak"), action="append")
    p.add_argument("--programs", choices=("velka", "baseline"), action="append")
    p.add_argument("--exe", metavar="EXE", help="count this Velka.exe instead of the build's")
    p.add_argument("--keep", metavar="DIR", help="keep each part's trace here")
    args = p.parse_args(argv)
    parts = args.only or ["fast", "receive", "soak"]
    programs = args.programs or ["velka", "baseline"]
    bench_args = argparse.Namespace(lines=args.lines, bytes=args.bytes, baud=args.baud,
                                    soak_seconds=args.stream_seconds, threads=False,
                                    before_exe=None, load_exe=None)
    bench = Counting(bench_args)
    keep = Path(args.keep) if args.keep else bench.s.root
    keep.mkdir(parents=True, exist_ok=True)
    out = ["machine: " + b.machine()]
    try:
        for prog in programs:
            if prog == "velka" and args.exe:
                b.c.EXE = Path(args.exe)
            exe = b.c.EXE if prog == "velka" else b.BASELINE
            image = image_range(exe)
            for part in parts:
                t0 = time.monotonic()
                if part == "fast":
                    r = bench.run_traced(bench.upload, prog, False)
                    unit = "line"
                elif part == "receive":
                    r = bench.run_traced(bench.receive, prog)
                    unit, units = "80-byte block", r["bytes"] / BLOCK
                else:
                    r = bench.run_traced(bench.soak, prog, "idle")
                    unit, units = "80-byte block", (r["bytes"] - r["lost"]) / BLOCK
                if part == "fast":
                    units = r["lines"] - bench.first_lines
                saved = cut(bench.runs[0].stderr_path, *bench.marks[:2],
                            keep / ("%s-%s.log" % (prog, part)))
                out += report("%s, %s (%.0f s under the trace; %s)" % (
                    prog, part, time.monotonic() - t0,
                    "every byte" if r.get("whole", True) else "NOT every byte"),
                    unit, units, count(saved, image, program_pid(bench.runs[0].stderr_path, exe)))
                print("\n".join(out[-1:]), file=sys.stderr, flush=True)
    finally:
        bench.close()
    print("\n".join(out))


if __name__ == "__main__":
    main()
