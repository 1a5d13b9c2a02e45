"""velka-load.exe under Wine, as a Windows console user or a build script runs it: COM ports
on ptys with the simulated board behind them, its exit status and messages read as a script
reads them. The upload table is velka-load's own on Linux: the same rows must give the same
bytes at the board, the same status and the same words."""
import os
import pty
import select
import shutil
import signal
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402
from common import MINGW, VelkaCase, settings_file  # noqa: E402

sys.path.insert(0, str(h.REPO / "tests" / "load"))
from test_load import (CONTROL_CASES, UPLOAD_CASES, check_control, numbered,  # noqa: E402
                       restarting)
from test_boards import AFTER_FAULT, BEFORE_FAULT, FAULTS, ForthBoard, GFORTH, PFORTH  # noqa: E402

LOAD_EXE = MINGW / "velka-load.exe"


class LoadExeCase(VelkaCase):
    def run_exe(self, *args, env=None, timeout=60):
        """Runs velka-load.exe to its end: (status, standard error)."""
        env = dict(env or {})
        run = self.s.run(LOAD_EXE, *args, env=env)
        code = run.wait(timeout)
        return code, run.stderr_path.read_text(errors="replace")

    def source(self, content, name="src.txt"):
        (self.dir / name).write_bytes(content)
        return name

    def board_on(self, port, *options):
        board = self.s.start_board(port, *options)
        return board


class UploadTableTest(LoadExeCase):
    def test_the_rows_of_velka_load_give_the_same_bytes_and_words(self):
        board = None
        for name, options, files, extra, status, sent, said in UPLOAD_CASES:
            with self.subTest(name):
                if board:
                    board.stop()
                board = self.board_on("COM1", *options)
                board.send(b"Nivor ~ ready\r")  # queued before the upload: no answer
                h.wait_for(lambda: board.command(drained=None)["unsent"] == 0, 5, "the banner")
                names = [self.source(f, "src%d.txt" % i) for i, f in enumerate(files)]
                code, err = self.run_exe("-d", "COM1", *extra, *names)
                self.assertEqual(code, status, err)
                self.assertIn(said, err)
                h.wait_for(lambda: len(board.lines()) >= sent.count(b"\r"), 5, "the lines")
                self.assertEqual(board.received(), sent)


class PortTest(LoadExeCase):
    def test_velka_set_names_the_port_and_its_rate(self):
        board = self.board_on("COM2", "--delay", "200")
        (self.dir / "VELKA.SET").write_bytes(settings_file(port=2, baud=115200))
        env = {k: v for k, v in os.environ.items() if k != "VELKA_DEVICE"}
        run = self.s.run(LOAD_EXE, self.source(numbered(4)), env=env)
        board.wait_lines(1)
        self.assertEqual(board.speed(), 115200)
        self.assertEqual(run.wait(60), 0, run.stderr_path.read_text())
        self.assertEqual(board.received(), numbered(4, b"\r"))

    def test_a_port_in_use_is_refused_and_the_first_upload_goes_on(self):
        board = self.board_on("COM1", "--delay", "200")
        first = self.s.run(LOAD_EXE, "-d", "COM1", self.source(numbered(6)))
        board.wait_lines(1)
        code, err = self.run_exe("-d", "COM1", self.source(b"intruder\n", "other.txt"))
        self.assertEqual((code, err), (2, "velka-load: COM1 is in use by another program\n"))
        self.assertEqual(first.wait(60), 0, first.stderr_path.read_text())
        self.assertEqual(board.received(), numbered(6, b"\r"))

    def test_what_is_refused_before_anything_is_sent(self):
        board = self.board_on("COM1")
        good = self.source(numbered(2))
        # (args, the one line said)
        cases = [
            (("-d", "COM9", good), "velka-load: COM9: no such port (velka-load without -d "
                                    "lists those present)"),
            (("-d", "COM1", "-b", "4294986496", good),
             "velka-load: unknown rate 4294986496 (the rates: 9600 19200 38400 57600 115200)"),
            (("-d", "COM1", good, "missing.txt"), "velka-load: missing.txt: "),
            (("--sim", good), "velka-load: --sim needs Python 3, which is not on the PATH"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                code, err = self.run_exe(*args)
                self.assertEqual(code, 2, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith(said), err)
        self.assertEqual(board.received(), b"")

    def test_the_simulated_board_where_python_is_on_the_path(self):
        # Wine runs a Linux program named on its PATH as it would a python.exe.
        folder = self.dir / "python"
        folder.mkdir()
        python = folder / "python.exe"
        python.write_text("#!/bin/sh\nexec %s \"$@\"\n" % sys.executable)
        python.chmod(0o755)
        env = {"WINEPATH": "Z:" + str(folder).replace("/", "\\"),
               "VELKA_NIVORSIM": str(h.NIVORSIM)}
        run = self.s.run(LOAD_EXE, "--sim", "-v", str(h.REPO / "examples" / "blink.txt"), env=env)
        self.assertEqual(run.wait(60), 0, run.stderr_path.read_text())
        self.assertIn("<10> 0 do  on wait  off wait  loop ;\n    0 do  on wait  off wait  loop ; ok",
                      run.output())


class DoorTest(LoadExeCase):
    def test_an_upload_handed_to_an_open_session_over_its_pipe(self):
        board = self.board_on("COM1")
        # The session under a name of its own, so that its output files are its own too.
        exe = self.s.test_dir / "session.exe"
        shutil.copyfile(LOAD_EXE, exe)
        keys_r, keys_w = os.pipe()  # the session's keys: a pipe that stays open
        session = self.s.run(exe, "-i", "-d", "COM1", stdin=keys_r)
        os.close(keys_r)
        try:
            os.write(keys_w, b"1 .\r")  # answered: the session is up, its door open
            h.wait_for(lambda: board.received() == b"1 .\r", 30, "the session")
            # By another spelling of the same port, as a build task may name it.
            code, err = self.run_exe("-d", "\\\\.\\com1", self.source(numbered(12)))
            self.assertEqual((code, err), (0, "src.txt: Loading .. Ready\n"))
            self.assertEqual(board.received(), numbered(12, b"\r"))
            code, err = self.run_exe("-d", "COM1", "-b", "115200", self.source(b"x\n", "x.txt"))
            self.assertEqual(code, 2, err)
            self.assertIn("runs at 19200 baud", err)
        finally:
            os.close(keys_w)
        self.assertEqual(session.wait(30), 0)
        self.assertIn("handed over from", session.stderr_path.read_text(errors="replace"))
        self.assertEqual(board.received(), b"")


class ControlLineTest(LoadExeCase):
    def test_levels_and_resets_reach_the_port(self):
        board = None
        for case in CONTROL_CASES:
            with self.subTest(args=case[0]):
                if board:
                    board.stop()
                board = self.board_on("COM1", *restarting(self.s.dtr_log, case[3]))
                before = len(h.shim_log(self.s.dtr_log))
                code, err = self.run_exe("-d", "COM1", *case[0], self.source(numbered(2)))
                check_control(self, case, h.shim_log(self.s.dtr_log)[before:], board, code, err)


class SessionPasteTest(LoadExeCase):
    def test_a_paste_goes_line_by_line_to_a_board_with_a_small_receive_buffer(self):
        from test_session import pyte  # Wine's console draws a character at a time
        board = self.board_on("COM1", "--rx-buffer", "16", "--delay", "30")
        env = self.s.prefix.env(self.display, {"LD_PRELOAD": self.s.shim})
        pid, fd = pty.fork()
        if pid == 0:  # Wine's console reads its keys from the terminal it starts on
            os.chdir(self.dir)
            os.execvpe(self.s.prefix.wine[0],
                       [*self.s.prefix.wine, str(LOAD_EXE), "-i", "-d", "COM1"], env)
        screen = pyte.Screen(100, 40)
        stream = pyte.ByteStream(screen)

        def shown():
            while select.select([fd], [], [], 0.05)[0]:
                stream.feed(os.read(fd, 4096))
            return "\n".join(screen.display)

        lines = [b": w%d %d . ;" % (n, n) for n in range(20)]
        try:
            h.wait_for(lambda: "Ctrl-] ends" in shown(), 60, "the session's start")
            os.write(fd, b"\r".join(lines) + b"\r")
            h.wait_for(lambda: shown() and len(board.lines()) >= len(lines), 60, "the lines")
            self.assertEqual([x["line"].encode() for x in board.lines()], lines)
            self.assertEqual(board.command(times=None)["rx_lost"], 0)
            h.wait_for(lambda: ": w19 19 . ; ok" in shown(), 10, "the last answer")
            self.assertIn(": w18 18 . ; ok", [row.rstrip() for row in shown().splitlines()])
        finally:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(fd)


@unittest.skipUnless(GFORTH and PFORTH, "gforth and pforth are not installed")
class ForthBoardTest(LoadExeCase):
    def test_a_fault_stops_at_its_line_on_a_real_forth(self):
        # Rows, echoes alone and an earlier answer's row before the echo, through the
        # Windows port's reads: the unknown word is still named at its own line.
        programs = {"gforth": GFORTH, "pforth": PFORTH}
        for name, board_name, fault, row in FAULTS:
            if fault != b"nosuchword":
                continue
            with self.subTest(name):
                board = ForthBoard(programs[board_name], str(self.dir / board_name))
                self.addCleanup(board.stop)
                self.s.prefix.link("COM3", os.path.realpath(board.link))
                app = self.source(BEFORE_FAULT + fault + b"\n" + AFTER_FAULT, "app.fs")
                code, err = self.run_exe("--board", board_name, "-d", "COM3", app)
                self.assertEqual(code, 1, err)
                self.assertRegex(err, r"(?m)^app\.fs:13: %s\r?\n" % row)


if __name__ == "__main__":
    unittest.main()
