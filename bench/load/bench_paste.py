#!/usr/bin/env python3
"""bench_paste: lines pasted into velka-load's session, on a simulated board that keeps only
16 bytes waiting while it compiles a line (nivorsim --rx-buffer 16 --delay 30), as a UART's
FIFO does; and the idle session with --watch. Side by side in one run:

  1. paste: N lines written to the session's terminal at once, as a paste arrives; counted
     at the board: lines received as they were pasted. This velka-load beside another build
     (--against, e.g. an older one), and velka-load.exe under Wine beside --against-exe.
  2. idle --watch: velka-load -i --watch with an upload's files watched, left alone; its
     share of one core over --idle seconds (utime + stime from /proc/PID/stat).

Run: bench/load/run-paste   (see --help)
"""
import argparse
import os
import pty
import select
import signal
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[0] / "serial"))
import bench_serial as bs  # noqa: E402
from bench_serial import c, h  # noqa: E402

LOAD = c.BUILD / "load" / "velka-load"
LOAD_EXE = c.BUILD / "mingw" / "velka-load.exe"
BOARD = ("--rx-buffer", "16", "--delay", "30")
GOAL_IDLE_SHARE = 0.001  # of one core


class Terminal:
    """A program at a pty of its own; what it shows is read and dropped."""

    def __init__(self, argv, cwd, env=None):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execvpe(argv[0], argv, env or dict(os.environ))
        self.out = b""

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if select.select([self.fd], [], [], 0.05)[0]:
                try:
                    self.out = (self.out + os.read(self.fd, 65536))[-65536:]
                except OSError:
                    return

    def cpu(self):
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def end(self):
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def pasted_lines(n):
    return [": w%d %d . ;" % (k, k) for k in range(n)]


def paste(argv, board, lines, cwd, env=None, start=5.0):
    """Lines intact at the board, of those pasted into the session `argv` opens."""
    t = Terminal(argv, cwd, env)
    try:
        t.pump(start)  # the session's start (Wine's takes a few seconds)
        os.write(t.fd, ("\r".join(lines) + "\r").encode())
        quiet_since, seen = time.monotonic(), 0
        # Until the board has heard nothing for 3 s (a paced session) or all have come.
        while time.monotonic() - quiet_since < 3 and seen < len(lines):
            t.pump(0.2)
            now_seen = len(board.lines())
            if now_seen != seen:
                seen, quiet_since = now_seen, time.monotonic()
    finally:
        t.end()
    got = [x["line"] for x in board.lines()]
    lost = board.command(times=None)["rx_lost"]
    return sum(1 for line in got if line in set(lines)), len(got), lost


def linux_paste(args, work, load):
    board = h.Board(work / ("p%d" % time.monotonic_ns()), BOARD, workdir=work)
    try:
        return paste([str(load), "-i", "-d", board.slave], board, pasted_lines(args.lines), work)
    finally:
        board.stop()


def wine_paste(args, s, exe):
    board = s.start_board("COM1", *BOARD)
    env = s.prefix.env(s.display, {"LD_PRELOAD": s.shim})
    try:
        return paste([*s.prefix.wine, str(exe), "-i", "-d", "COM1"], board,
                     pasted_lines(args.lines), s.test_dir, env, start=15.0)
    finally:
        s.end_test()


def idle_watch(args, work):
    (work / "app.txt").write_text("#include lib.txt\n1 .\n")
    (work / "lib.txt").write_text("2 .\n")
    board = h.Board(work / "idle", (), workdir=work)
    t = Terminal([str(LOAD), "-i", "--watch", "-d", board.slave, "app.txt"], work)
    try:
        t.pump(2)
        cpu0, t0 = t.cpu(), time.monotonic()
        t.pump(args.idle)
        return (t.cpu() - cpu0) / (time.monotonic() - t0)
    finally:
        t.end()
        board.stop()


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__.split("\n\n", 1)[1])
    p.add_argument("--lines", type=int, default=200, help="lines pasted (default 200)")
    p.add_argument("--idle", type=int, default=60, help="seconds of idle --watch (default 60)")
    p.add_argument("--against", metavar="PATH", help="another velka-load beside this one")
    p.add_argument("--against-exe", metavar="PATH", help="another velka-load.exe, under Wine")
    p.add_argument("--no-wine", action="store_true", help="Linux only")
    args = p.parse_args(argv)
    work = Path(tempfile.mkdtemp(prefix="bench-paste-"))
    rows = [("velka-load", linux_paste(args, work, LOAD))]
    if args.against:
        rows.append(("against " + args.against, linux_paste(args, work, Path(args.against))))
    if not args.no_wine:
        s = h.Session(c.BUILD / "host", c.ARCH)
        try:
            rows.append(("velka-load.exe (Wine)", wine_paste(args, s, LOAD_EXE)))
            if args.against_exe:
                rows.append(("against " + args.against_exe + " (Wine)",
                             wine_paste(args, s, Path(args.against_exe))))
        finally:
            s.close()
    idle = idle_watch(args, work)
    print("machine: %s" % bs.machine())
    print("1. %d lines pasted at once, board keeping 16 bytes while it compiles a line (30 ms)"
          % args.lines)
    for name, (intact, got, lost) in rows:
        print("   %-40s %3d of %d intact (%d lines received, %d bytes lost)%s" % (
            name, intact, args.lines, got, lost,
            "" if name.startswith("against") else "  goal %d of %d: %s" % (
                args.lines, args.lines, bs.verdict(intact == args.lines))))
    print("2. idle -i --watch for %d s: %.4f %% of one core (goal <= %.1f %%: %s)" % (
        args.idle, idle * 100, GOAL_IDLE_SHARE * 100, bs.verdict(idle <= GOAL_IDLE_SHARE)))


if __name__ == "__main__":
    main()
