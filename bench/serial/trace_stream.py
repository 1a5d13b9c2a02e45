#!/usr/bin/env python3
"""trace_stream: one run of the serial benchmark's paced stream (its soak, on the idle
machine) with Wine debug channels on for the receiver, its log kept; and, with --blits, a
count of the paints seen in Wine's +bitblt channel: the moves of the picture (blits within
the window, a source as wide as the window's canvas) and the caret's drawings (inverting
blits), with the gaps between the moves.

  VELKA_BUILD=$PWD/build python3 bench/serial/trace_stream.py --seconds 8 \\
      --debug +bitblt,+timestamp --blits --out /tmp/bitblt.log
  ... --debug +relay,+timestamp --relay-include 'user32.InvalidateRect;KERNEL32.Sleep' ...
"""
import argparse
import collections
import re
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_serial as b  # noqa: E402

# "1452.725:0024:trace:bitblt:NtGdiStretchBlt src ... log=0,14 560x406 ... rop=cc0020"
BLIT = re.compile(r"^(\d+\.\d+):.*NtGdiStretchBlt src \S+ log=\S+ (\d+)x(\d+) .*rop=([0-9a-f]+)")
ROP_COPY, ROP_CARET = "cc0020", "660046"


def count_blits(log, canvas_width):
    """(times of the picture's moves, number of caret drawings) in a +bitblt log."""
    moves, carets = [], 0
    with open(log, errors="replace") as f:
        for line in f:
            m = BLIT.match(line)
            if not m:
                continue
            if m.group(4) == ROP_COPY and int(m.group(2)) == canvas_width:
                moves.append(float(m.group(1)))
            elif m.group(4) == ROP_CARET:
                carets += 1
    return moves, carets


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__.split("\n\n", 1)[1])
    p.add_argument("--seconds", type=int, default=8, help="length of the stream (default 8)")
    p.add_argument("--exe", help="this Velka.exe instead of the build's")
    p.add_argument("--debug", default="+bitblt,+timestamp", help="WINEDEBUG for the receiver")
    p.add_argument("--relay-include", help="Wine's RelayInclude: the calls a +relay shows")
    p.add_argument("--blits", action="store_true", help="count the paints in a +bitblt log")
    p.add_argument("--canvas-width", type=int, default=560,
                   help="pixels of the canvas's width (80 cells of the default font: 560)")
    p.add_argument("--out", required=True, help="where the log is kept")
    args = p.parse_args(argv)
    bench = b.Bench(argparse.Namespace(lines=0, bytes=0, baud=115200, threads=False,
                                       soak_seconds=args.seconds, before_exe=args.exe,
                                       load_exe=None))
    runs, original = [], bench.s.run

    def run(exe, *a, cwd=None, env=None):
        r = original(exe, *a, cwd=cwd, env=dict(env or {}, WINEDEBUG=args.debug))
        runs.append(r)
        return r

    try:
        if args.relay_include:
            prefix = bench.s.prefix
            subprocess.run([*prefix.wine, "reg", "add", r"HKCU\Software\Wine\Debug", "/v",
                            "RelayInclude", "/d", args.relay_include, "/f"],
                           env=prefix.env(bench.s.display), check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
            prefix.shutdown()
        bench.s.run = run
        r = bench.soak("before" if args.exe else "velka", "idle")
        print("%d bytes offered, %d lost, screen whole: %s, %.1f %% of one core" % (
            r["bytes"], r["lost"], r["whole"], r["core_share"] * 100))
        shutil.copy(runs[0].stderr_path, args.out)
    finally:
        bench.close()
    if args.blits:
        moves, carets = count_blits(args.out, args.canvas_width)
        gaps = collections.Counter(int((b2 - a2) * 1000) // 4 * 4 for a2, b2 in zip(moves, moves[1:]))
        print("%d moves of the picture, %d drawings of the caret" % (len(moves), carets))
        print("gaps between moves, ms: " + ", ".join("%d-%d: %d" % (k, k + 3, n)
                                                     for k, n in sorted(gaps.items())))


if __name__ == "__main__":
    main()
