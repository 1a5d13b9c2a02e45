"""velka-load against real Forth systems nobody here wrote: Debian's gforth and pforth, each
unmodified behind a pty (socat), as boards. gforth's own ANS core test suite goes up whole
and passes; an error on a line stops the upload there with the system's own error row,
whatever rows and echoes the lines before were answered with. Skipped where a system is not
installed (scripts/install-deps installs both)."""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from test_load import LOAD
from test_session import Screen

GFORTH, PFORTH, SOCAT = shutil.which("gforth"), shutil.which("pforth"), shutil.which("socat")
SUITE_DIR = Path("/usr/share/gforth")
TESTER_FAILURES = ("--error", "INCORRECT RESULT: ", "--error", "WRONG NUMBER OF RESULTS: ")

# Lines answered over several rows, by the echo alone (pforth inside a definition or a
# skipped [IF]), with an earlier answer's row before the echo (pforth's "Stack<10>"), and
# comments over rows; then FAULT on line 13 and a line that must never be sent.
BEFORE_FAULT = (b"\\ numbers\n"
                b": sq ( n -- n*n )\n"
                b"  dup *\n"
                b";\n"
                b"( a comment\n"
                b"  over rows )\n"
                b"0 [IF]\n"
                b"  skipped\n"
                b"[THEN]\n"
                b"3 sq .\n"
                b".( shown) cr\n"
                b"\n")
AFTER_FAULT = b".( never sent)\n"
# (name, board, the fault on line 13, its error row)
FAULTS = [
    ("gforth: an unknown word", "gforth", b"nosuchword", r":\d+: Undefined word"),
    ("gforth: a stack underflow", "gforth", b"drop drop", r":\d+: Stack underflow"),
    ("pforth: an unknown word", "pforth", b"nosuchword", r"nosuchword  \? - unrecognized word!"),
    ("pforth: a stack underflow", "pforth", b"1 . .", r"1 .*Stack<10> UNDERFLOW!"),
]


class ForthBoard:
    """A Forth system on a pty: gforth on one whose line discipline makes its LF a CR LF,
    pforth on a raw one (LF alone), so that both line ends are met."""

    def __init__(self, program, link, cwd=None):
        self.link = link
        raw = ",raw,echo=0" if "pforth" in program else ""
        self.proc = subprocess.Popen(
            [SOCAT, "PTY,link=%s,raw,echo=0" % link,
             "EXEC:%s,pty,stderr,setsid,ctty%s" % (program, raw)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            cwd=cwd)
        deadline = time.monotonic() + 10
        while not os.path.exists(link):
            if time.monotonic() > deadline:
                raise RuntimeError("socat made no pty for " + program)
            time.sleep(0.02)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


@unittest.skipUnless(SOCAT, "socat is not installed")
class RealForthTest(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="velka-boards-"))
        self.boards = []

    def tearDown(self):
        for b in self.boards:
            b.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def board(self, name, cwd=None):
        program = {"gforth": GFORTH, "pforth": PFORTH}[name]
        if not program:
            self.skipTest(name + " is not installed")
        b = ForthBoard(program, str(self.dir / ("%s%d" % (name, len(self.boards)))), cwd)
        self.boards.append(b)
        return b

    def load(self, *args, env_board=None):
        env = {**os.environ, "VELKA_BOARD": env_board} if env_board else None
        return subprocess.run([*LOAD, *args], cwd=self.dir, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120, env=env)

    def sent(self, log):
        """The lines the log says went to the board, in order."""
        path = self.dir / log
        if not path.exists():
            return []
        return [m.group(1) for m in re.finditer(r"^\S+ > (.*)$", path.read_text(), re.M)]

    def test_gforth_passes_its_core_suite_as_shipped(self):
        tests = sorted(SUITE_DIR.glob("*/test/coretest.fs"))
        if not tests:
            self.skipTest("gforth's test suite is not installed")
        here = tests[-1].parent
        # What the shipped tester.fs does, with ttester.fs sent instead of read by the board.
        (self.dir / "suite.fs").write_text(
            "#include %s/ttester.fs\n: { T{ ;\n: } }T ;\nHEX\n#include %s/coretest.fs\n"
            % (here, here))
        board = self.board("gforth")
        r = self.load("--board", "gforth", *TESTER_FAILURES, "-l", "suite.log", "-d",
                      board.link, "suite.fs")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        sent = self.sent("suite.log")
        self.assertGreater(len(sent), 900)
        self.assertEqual(sent[-1], "{ GDX -> 123 234 }")  # coretest.fs's last test
        self.assertIn("lines sent: %d" % len(sent), (self.dir / "suite.log").read_text())

        # The shipped tester.fs itself, which has the board read ttester.fs from where the
        # board runs: the two files go up exactly as they lie.
        board = self.board("gforth", cwd=here)
        r = self.load("--board", "gforth", *TESTER_FAILURES, "-d", board.link,
                      str(here / "tester.fs"), str(here / "coretest.fs"))
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertIn("coretest.fs: Loading ", r.stderr.decode())

        # A failing test stops the upload at its line, with the tester's own words.
        (self.dir / "failing.fs").write_text("{ 1 1 + -> 2 }\n\n{ 1 1 + -> 3 }\n{ -> }\n")
        r = self.load("--board", "gforth", *TESTER_FAILURES, "-l", "failing.log", "-d",
                      board.link, "failing.fs")
        self.assertEqual(r.returncode, 1, r.stderr.decode())
        self.assertIn("\nfailing.fs:3: INCORRECT RESULT: { 1 1 + -> 3 }", r.stderr.decode())
        self.assertEqual(self.sent("failing.log")[-1], "{ 1 1 + -> 3 }")

    def test_a_fault_stops_at_its_line_with_the_boards_own_row(self):
        for name, board_name, fault, row in FAULTS:
            with self.subTest(name):
                board = self.board(board_name)
                log = "%s.log" % len(self.boards)
                (self.dir / "app.fs").write_bytes(BEFORE_FAULT + fault + b"\n" + AFTER_FAULT)
                r = self.load("--board", board_name, "-l", log, "-d", board.link, "app.fs")
                err = r.stderr.decode()
                self.assertEqual(r.returncode, 1, err)
                # The message begins its row, where editors look for FILE:LINE:.
                self.assertRegex(err, r"(?m)^app\.fs:13: %s\n" % row)
                sent = self.sent(log)
                self.assertEqual(sent[-1], fault.decode())
                self.assertEqual(len(sent), 9)  # every line before it, and no more

    def test_an_open_comment_sends_nothing(self):
        board = self.board("gforth")
        (self.dir / "open.fs").write_bytes(b"1 .\n( never closed\n2 .\n")
        r = self.load("--board", "gforth", "-l", "open.log", "-d", board.link, "open.fs")
        self.assertEqual(r.returncode, 2)
        self.assertIn('open.fs:3: the comment "(" of line 2 is not closed', r.stderr.decode())
        self.assertEqual(self.sent("open.log"), [])

    def test_the_session_says_which_rules_are_in_force(self):
        board = self.board("pforth")
        r = self.load("-i", "-d", board.link, env_board="pforth")
        self.assertIn("board pforth (accepted by \" ok\"", r.stderr.decode())

    def test_a_session_paces_a_paste_and_takes_uploads_by_its_rules(self):
        board = self.board("gforth")
        runtime = self.dir / "run"
        runtime.mkdir(mode=0o700)
        env = {"XDG_RUNTIME_DIR": str(runtime), "XDG_STATE_HOME": str(self.dir)}
        s = Screen(["-i", "--board", "gforth", "-l", "s.log", "-d", board.link], self.dir, env)
        s.wait("Ctrl-] ends")
        # Pasted at once: each line once gforth's answer to the one before has ended, and
        # its rows of error drop the line still waiting.
        s.type(b": a1 1 ;\r: a2 a1 a1 + ;\rnosuchword\r: a3 3 ;\r")
        s.wait("1 line waiting dropped")
        (self.dir / "app.fs").write_text(": a4 4 ; \\ handed over\n")
        caller = {**os.environ, **env}
        # Handed to the session, by its rules; a caller naming others is refused.
        for args, status in (((), 0), (("--board", "pforth"), 2)):
            r = subprocess.run([*LOAD, *args, "-d", board.link, "app.fs"], cwd=self.dir,
                               env=caller, stdin=subprocess.DEVNULL, capture_output=True)
            self.assertEqual(r.returncode, status, r.stderr)
        s.type(b"a2 a4 + .\r")
        s.wait("6  ok")
        s.type(b"\x1d")
        self.assertEqual(s.end(), 0, "\n".join(s.rows()))
        self.assertEqual(self.sent("s.log"), [": a1 1 ;", ": a2 a1 a1 + ;", "nosuchword",
                                              ": a4 4 ;", "a2 a4 + ."])


if __name__ == "__main__":
    unittest.main()
