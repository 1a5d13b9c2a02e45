"""velka-load's includes and its interactive session, end to end: files that include files,
uploaded from the command line to the simulated board; and a session at a real pty, its
screen read through a terminal emulator (pyte), with a board unplugged and plugged back
behind the same symlink, and the session's log."""
import os
import pty
import re
import select
import signal
import subprocess
import sys
import time
import unittest

try:
    import pyte
except ImportError:  # Debian's python3-pyte, where the python3 running this is another one
    sys.path.append("/usr/lib/python3/dist-packages")
    import pyte

from test_load import LOAD, SHIM, LoadCase, h

STAMP = r"\d\d:\d\d:\d\d\.\d{3}"


class IncludeTest(LoadCase):
    def test_includes_from_the_command_line(self):
        # (name, files, status, bytes at the board, stderr has)
        cases = [
            ("nested", {"top.txt": "1 .\n#include a.txt\n4 .\n", "a.txt": "2 .\n#include b.txt\n",
                        "b.txt": "3 .\n"}, 0, b"1 .\r2 .\r3 .\r4 .\r", " Ready"),
            ("beside the including file first", {
                "top.txt": "#include sub/a.txt\n", "sub/a.txt": "#include b.txt\n",
                "sub/b.txt": "5 .\n", "b.txt": "wrong\n"}, 0, b"5 .\r", " Ready"),
            ("#require once", {"top.txt": "#require lib.txt\n#require lib.txt\n#include b.txt\n",
                               "b.txt": "#require lib.txt\n6 .\n", "lib.txt": "7 .\n"}, 0,
             b"7 .\r6 .\r", " Ready"),
            ("a cycle", {"top.txt": "1 .\n#include c.txt\n", "c.txt": "#include top.txt\n"}, 2,
             b"", "c.txt:1: cannot include top.txt: it includes this file (a cycle)\n"
                  "  included from top.txt:2\n"),
            ("a missing file", {"top.txt": "1 .\n#include gone.txt\n"}, 2, b"",
             "top.txt:2: cannot include gone.txt: No such file"),
            ("rejected two levels down", {"top.txt": "#include m.txt\n",
                                          "m.txt": "1 .\n#include d.txt\n", "d.txt": "2 .\nbad\n"},
             1, b"1 .\r2 .\rbad\r",
             "d.txt:2: bad ~ error\n  included from m.txt:2\n  included from top.txt:1\n"),
        ]
        for name, files, status, sent, said in cases:
            with self.subTest(name):
                board = self.board("--reject", "bad")
                case = self.dir / name.replace(" ", "_").replace("#", "")
                for path, text in files.items():
                    (case / path).parent.mkdir(parents=True, exist_ok=True)
                    (case / path).write_text(text)
                r = subprocess.run([*LOAD, "-d", board.slave, "top.txt"], cwd=case, timeout=60,
                                   stdin=subprocess.DEVNULL, capture_output=True)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(said, r.stderr.decode())
                if sent:
                    board.wait_lines(sent.count(b"\r"))
                self.assertEqual(board.received(), sent)


class Screen:
    """velka-load at a pty of its own, its output kept on a pyte screen."""

    def __init__(self, args, cwd, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execve(LOAD[0], [*LOAD, *args], {**os.environ, **env})
        self.screen = pyte.Screen(100, 40)
        self.stream = pyte.ByteStream(self.screen)

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if ready:
                try:
                    self.stream.feed(os.read(self.fd, 4096))
                except OSError:
                    return

    def rows(self):
        return [row.rstrip() for row in self.screen.display]

    def wait(self, text, count=1, timeout=15):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if "\n".join(self.rows()).count(text) >= count:
                return
            self.pump(0.05)
        raise AssertionError("%r not shown %d times:\n%s" % (text, count, "\n".join(self.rows())))

    def type(self, keys):
        os.write(self.fd, keys)

    def end(self):
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        return os.waitstatus_to_exitcode(status)


class SessionTest(LoadCase):
    def test_a_session_with_includes_recall_an_unplug_and_a_log(self):
        link = self.dir / "board"
        (self.dir / "app.txt").write_text(": sq dup * ;\n")
        (self.dir / "bad.txt").write_text("1 .\n3 cuve .\n")
        self.boards.append(h.Board(link, ["--forth"], workdir=self.dir))
        s = Screen(["-i", "-d", str(link), "-l", "session.log"], self.dir,
                   {"XDG_STATE_HOME": str(self.dir / "state")})
        s.wait("Ctrl-] ends")
        s.type(b"1 2 + .\r")
        s.wait(" 3 ok")
        # The board echoes the line: shown once, its answer after it on the same row.
        self.assertIn("1 2 + . 3 ok", s.rows())
        s.type(b"#include bad.txt\r")
        s.wait("bad.txt:2: 3 cuve . cuve ~ ?")  # the board echoes, then answers
        s.type(b"#include app.txt\r")
        s.wait(" Ready")
        s.type(b"#require app.txt\r")  # typed as in a file: once is enough
        s.wait("app.txt went up already (#require)")
        s.type(b"3 sq .\r")
        s.wait("3 sq . 9 ok")
        s.type(b"\x1b[A\r")  # Up: the last line again
        s.wait("3 sq . 9 ok", count=2)

        self.boards[0].stop()
        s.wait("waiting for it to come back")
        self.boards.append(h.Board(link, ["--forth"], workdir=self.dir))
        s.wait("is back")
        s.type(b"2 3 * .\r")
        s.wait("2 3 * . 6 ok")
        s.type(b"\x1d")
        self.assertEqual(s.end(), 0, "\n".join(s.rows()))

        log = (self.dir / "session.log").read_text().splitlines()
        self.assertTrue(all(re.match(STAMP + " [<>*] ", line) for line in log), log)
        said = [line[13:] for line in log]
        for entry in ["> 1 2 + .", "< 1 2 + . 3 ok", "* upload of bad.txt started",
                      "* upload of bad.txt stopped: a line rejected at bad.txt:2",
                      "> : sq dup * ;", "* upload of app.txt went up; lines sent: 1",
                      "< 2 3 * . 6 ok", "* back: " + str(link)]:
            self.assertIn(entry, said)
        self.assertTrue(any(x.startswith("* unplugged: ") for x in said), said)
        stamps = [line[:12] for line in log]
        self.assertEqual(stamps, sorted(stamps))  # in order, to the millisecond
        self.assertTrue((self.dir / "state" / "velka" / "history").is_file())

    @unittest.skipUnless(SHIM, "the pty shim is not built beside velka-load")
    def test_reset_and_break_typed_in_a_session(self):
        link, shim = self.dir / "board", self.dir / "shim.log"
        (self.dir / "app.txt").write_text(": sq dup * ;\n")
        self.boards.append(h.Board(link, ["--forth", "--reset-log", str(shim), "--reset-on",
                                          "CLRDTR", "--banner", "Nivor 1.0\r"],
                                   workdir=self.dir))
        s = Screen(["-i", "-d", str(link), "-l", "session.log"], self.dir,
                   {"XDG_STATE_HOME": str(self.dir / "state"), "LD_PRELOAD": str(SHIM),
                    "VELKA_PTYSHIM_LOG": str(shim)})
        s.wait("Ctrl-] ends")
        s.type(b"#require app.txt\r")
        s.wait(" Ready")
        s.type(b"#reset\r")
        s.wait("velka-load: reset: DTR dropped for 100 ms (#require sends files again)")
        s.wait("Nivor 1.0")  # the board's start-up text, as it comes
        s.type(b"#require app.txt\r")  # the board lost it: sent again
        s.wait(" Ready", count=2)
        s.type(b"3 sq .\r")
        s.wait("3 sq . 9 ok")
        s.type(b"#break\r")
        s.wait("velka-load: BREAK for 250 ms sent")
        s.type(b"\x1d")
        self.assertEqual(s.end(), 0, "\n".join(s.rows()))

        events = h.shim_log(shim)
        self.assertEqual([name for name, _ in events],
                         ["SETDTR", "CLRDTR", "SETDTR", "SETBREAK", "CLRBREAK"])
        for name, seconds in (("CLRDTR", 0.1), ("SETBREAK", 0.25)):
            self.assertAlmostEqual(h.pulses(events)[name], seconds, delta=0.08)
        said = [line[13:] for line in (self.dir / "session.log").read_text().splitlines()]
        for entry in ["* #reset: DTR dropped for 100 ms", "< Nivor 1.0",
                      "* #break: BREAK for 250 ms"]:
            self.assertIn(entry, said)


class PacedSessionTest(LoadCase):
    def session(self, *args, board=("--forth",)):
        link = self.dir / "board"
        self.boards.append(h.Board(link, list(board), workdir=self.dir))
        s = Screen(["-i", "-d", str(link), *args], self.dir,
                   {"XDG_STATE_HOME": str(self.dir / "state")})
        self.addCleanup(self.end, s)
        s.wait("Ctrl-] ends")
        return s

    @staticmethod
    def end(s):
        try:
            s.type(b"\x1d")
            s.end()
        except OSError:  # the test has ended it
            pass

    def test_ctrl_c_drops_the_lines_waiting_and_a_kill_ends_the_session(self):
        (self.dir / "slow.txt").write_text("1 .\n2 .\n3 .\n")
        s = self.session(board=("--delay", "400"))
        s.type(b"1 .\r2 .\r3 .\r")
        s.wait("1 . ok")
        s.type(b"\x03")
        s.wait("velka-load: Ctrl+C: 1 line waiting dropped")
        s.type(b"4 .\r")
        s.wait("4 . ok")
        self.assertEqual([x["line"] for x in self.boards[0].lines()], ["1 .", "2 .", "4 ."])
        s.type(b"#include slow.txt\r")
        s.wait("slow.txt: 0 of 3")
        os.kill(s.pid, signal.SIGTERM)  # not Ctrl+C: the session ends too
        self.assertEqual(s.end(), 128 + signal.SIGTERM)

    def test_a_paste_goes_line_by_line_and_stops_at_a_rejected_line(self):
        s = self.session()
        s.type(b": a1 1 . ;\r: a2 2 . ;\rnosuch\r: a3 3 . ;\ra1 a2 a3\r")
        s.wait("2 lines waiting dropped")
        s.pump(0.5)
        rows = [r for r in s.rows() if r]
        at = rows.index(": a1 1 . ; ok")
        self.assertEqual(rows[at:at + 4], [": a1 1 . ; ok", ": a2 2 . ; ok", "nosuch nosuch ~ ?",
                                           "velka-load: the board rejected the line: "
                                           "2 lines waiting dropped"])
        self.assertEqual([x["line"] for x in self.boards[0].lines()],
                         [": a1 1 . ;", ": a2 2 . ;", "nosuch"])

    def test_a_paste_arrives_whole_on_a_board_with_a_small_receive_buffer(self):
        s = self.session(board=("--rx-buffer", "16", "--delay", "30"))
        lines = [b": w%d %d . ;" % (n, n) for n in range(40)]
        s.type(b"\r".join(lines) + b"\r")
        self.boards[0].wait_lines(len(lines), timeout=30)
        self.assertEqual([x["line"].encode() for x in self.boards[0].lines()], lines)
        self.assertEqual(self.boards[0].command(times=None)["rx_lost"], 0)

    def test_watch_uploads_again_once_when_saved(self):
        (self.dir / "lib.txt").write_text("1 .\n")
        (self.dir / "app.txt").write_text("#include lib.txt\n2 .\n")
        s = self.session("--watch", "app.txt", board=())
        self.boards[0].wait_lines(2)
        # An editor's save: a new file renamed over the old one, then another file written.
        (self.dir / "lib.new").write_text("3 .\n")
        os.replace(self.dir / "lib.new", self.dir / "lib.txt")
        (self.dir / "app.txt").write_text("#include lib.txt\n4 .\n")
        self.boards[0].wait_lines(4)
        s.pump(1.0)
        self.assertEqual([x["line"] for x in self.boards[0].lines()], ["1 .", "2 .", "3 .", "4 ."])


if __name__ == "__main__":
    unittest.main()
