"""The session's door: while `velka-load -i` holds a line, `velka-load FILE...` for the same
line, from another shell, hands its upload over and ends as it would alone. The session runs
here as an editor's user leaves it open, its keys a pipe that stays open; the callers run as
a build task runs them, their status and words read as a script reads them."""
import os
import signal
import socket
import stat
import struct
import subprocess
import time
import unittest

from test_load import LOAD, SHIM, UPLOAD_CASES, LoadCase, h, numbered
from test_session import Screen


class DoorCase(LoadCase):
    def setUp(self):
        super().setUp()
        self.runtime = self.dir / "run"
        self.runtime.mkdir(mode=0o700)
        self.env = {**os.environ, "XDG_RUNTIME_DIR": str(self.runtime)}
        self.sessions = []

    def tearDown(self):
        for proc, keys in self.sessions:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stderr.close()
            os.close(keys)
        super().tearDown()

    def door(self):
        return self.runtime / "velka"

    def session(self, device, *args, env=None):
        """velka-load -i on the device, its keys a pipe held open; returns it once it serves."""
        doors = self.doors()
        keys_r, keys_w = os.pipe()
        proc = subprocess.Popen([*LOAD, "-i", "-d", device, *args], cwd=self.dir,
                                env={**self.env, **(env or {})}, stdin=keys_r,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        os.close(keys_r)
        self.sessions.append((proc, keys_w))
        h.wait_for(lambda: self.doors() - doors, 10, "the session's door")
        return proc

    def doors(self):
        """The sockets there, each with its inode and time: one replaced is a new one."""
        if not self.door().is_dir():
            return set()
        return {(p, p.lstat().st_ino, p.lstat().st_ctime_ns) for p in self.door().glob("*.sock")}

    def caller(self, *args, **kw):
        return subprocess.run([*LOAD, *args], cwd=kw.get("cwd", self.dir), env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)


class HandOffTest(DoorCase):
    def test_the_upload_table_through_a_session(self):
        # Every row gives its caller the same status and words, and the board the same bytes,
        # as the row alone.
        for name, options, files, extra, status, sent, said in UPLOAD_CASES:
            with self.subTest(name):
                board = self.board(*options)
                self.session(board.slave)
                board.send(b"Nivor ~ ready\r")  # shown by the session: no answer
                h.wait_for(lambda: board.command(drained=None)["unsent"] == 0, 5, "the banner")
                names = [self.source(f, "src%d.txt" % i) for i, f in enumerate(files)]
                r = self.caller("-d", board.slave, *extra, *names)
                err = r.stderr.decode()
                self.assertEqual(r.returncode, status, err)
                self.assertIn(said, err)
                h.wait_for(lambda: len(board.lines()) >= sent.count(b"\r"), 5, "the lines")
                self.assertEqual(board.received(), sent)

    def test_same_line_by_another_name_its_rate_and_turns(self):
        board = self.board("--delay", "5")
        link = self.dir / "by-id-link"
        link.symlink_to(board.slave)
        self.session(str(link))
        big, small = self.source(numbered(150), "big.txt"), self.source(numbered(3), "small.txt")
        # The device by its own name reaches the session opened through a link.
        r = self.caller("-v", "-d", board.slave, small)
        self.assertEqual((r.returncode, r.stdout.decode().splitlines()[:2]),
                         (0, ["<1> 1 .", "    1 . ok"]), r.stderr)
        r = self.caller("-b", "115200", "-d", board.slave, small)
        self.assertEqual((r.returncode, r.stderr.decode().count("\n")), (2, 1), r.stderr)
        self.assertIn("runs at 19200 baud", r.stderr.decode())
        board.received()
        # One upload at a time: the second caller waits its turn; one whose -t runs out first
        # is told so, and nothing of it is sent.
        first = subprocess.Popen([*LOAD, "-d", board.slave, big], cwd=self.dir, env=self.env,
                                 stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(0.2)
        hasty = self.caller("-t", "0.2", "-d", board.slave, self.source(b"hasty\n", "h.txt"))
        patient = self.caller("-t", "30", "-d", board.slave, small)
        self.assertEqual(first.wait(60), 0)
        first.stderr.close()
        self.assertEqual(hasty.returncode, 3, hasty.stderr)
        self.assertIn("busy with another upload", hasty.stderr.decode())
        self.assertEqual(patient.returncode, 0, patient.stderr)
        self.assertEqual(board.received(), numbered(150, b"\r") + numbered(3, b"\r"))

    @unittest.skipUnless(SHIM, "the pty shim is not built beside velka-load")
    def test_a_callers_reset_is_the_sessions(self):
        log = self.dir / "shim.log"
        board = self.board()
        self.session(board.slave, env={"LD_PRELOAD": str(SHIM), "VELKA_PTYSHIM_LOG": str(log)})
        r = self.caller("--reset", "rts:30", "-d", board.slave, self.source(numbered(2)))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("velka-load: reset: ", r.stderr.decode())
        self.assertEqual(board.received(), numbered(2, b"\r"))
        (low, t0), (high, t1) = h.shim_log(log)[-2:]
        self.assertEqual((low, high), ("CLRRTS", "SETRTS"))
        self.assertAlmostEqual(t1 - t0, 0.030, delta=0.015)

    def test_a_caller_stopped_or_gone_stops_its_upload_not_the_session(self):
        board = self.board("--delay", "5")
        self.session(board.slave)
        big = self.source(numbered(300), "big.txt")
        for how in ("Ctrl+C", "killed", "hangs up mid-upload", "garbage", "too long"):
            with self.subTest(how):
                if how in ("Ctrl+C", "killed"):
                    proc = subprocess.Popen([*LOAD, "-d", board.slave, big], cwd=self.dir,
                                            env=self.env, stdin=subprocess.DEVNULL,
                                            stderr=subprocess.PIPE)
                    board.wait_lines(len(board.lines()) + 20)
                    proc.send_signal(signal.SIGINT if how == "Ctrl+C" else signal.SIGKILL)
                    status = proc.wait(10)
                    said = proc.stderr.read().decode()
                    proc.stderr.close()
                    if how == "Ctrl+C":
                        self.assertEqual(status, 130)
                        self.assertRegex(said, r"big\.txt:\d+: interrupted\n$")
                else:
                    self.raw_client(how, big, board)
                time.sleep(0.3)
                # Stopped at the line under way; the session still takes the next caller.
                self.assertLess(board.received().count(b"\r"), 100)
                r = self.caller("-d", board.slave, self.source(numbered(2), "after.txt"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(board.received(), numbered(2, b"\r"))

    def raw_client(self, how, name, board):
        sock = socket.socket(socket.AF_UNIX)
        sock.connect(str(next(self.door().glob("*.sock"))))
        if how == "garbage":
            sock.sendall(b"\x05\x00\x00\x00Rjunk")
            self.assertIn(b"took no upload", sock.recv(4096))
        elif how == "too long":
            sock.sendall(struct.pack("<I", 1 << 30) + b"R")
        else:
            fields = [b"velka-load 1", b"dir=" + bytes(self.dir), b"file=" + name.encode()]
            body = b"R" + b"".join(f + b"\0" for f in fields)
            sock.sendall(struct.pack("<I", len(body)) + body)
            board.wait_lines(len(board.lines()) + 20)
        sock.close()

    def test_the_door_is_the_users_alone_and_goes_with_the_session(self):
        board = self.board()
        proc = self.session(board.slave)
        self.assertEqual(stat.S_IMODE(os.lstat(self.door()).st_mode), 0o700)
        sock = next(self.door().glob("*.sock"))
        # A session that crashed leaves its socket: the next one replaces it.
        proc.kill()
        proc.wait()
        self.assertTrue(sock.exists())
        proc = self.session(board.slave)
        r = self.caller("-d", board.slave, self.source(numbered(1)))
        self.assertEqual(r.returncode, 0, r.stderr)
        # Ended (its keys ended), it takes its door away.
        os.close(self.sessions[-1][1])
        self.sessions[-1] = (proc, os.open(os.devnull, os.O_RDONLY))
        proc.wait(10)
        self.assertEqual(list(self.door().glob("*")), [])
        # A folder others may enter, or a link planted in its place, is not used.
        for planted in ("a folder others may enter", "a link"):
            with self.subTest(planted):
                self.door().rmdir() if self.door().is_dir() else self.door().unlink()
                if planted == "a link":
                    other = self.dir / "elsewhere"
                    other.mkdir(mode=0o700, exist_ok=True)
                    self.door().symlink_to(other)
                else:
                    self.door().mkdir(mode=0o700)
                    self.door().chmod(0o777)
                keys_r, keys_w = os.pipe()
                proc = subprocess.Popen([*LOAD, "-i", "-d", board.slave], cwd=self.dir,
                                        env=self.env, stdin=keys_r, stderr=subprocess.PIPE)
                os.close(keys_r)
                self.sessions.append((proc, keys_w))
                time.sleep(0.5)
                r = self.caller("-d", board.slave, self.source(numbered(1)))
                self.assertEqual((r.returncode, r.stderr.decode()),
                                 (2, "velka-load: %s is in use by another program\n"
                                  % board.slave))
                proc.kill()
                proc.wait()
                self.assertIn(b"is not a folder of yours", proc.stderr.read())

    def test_an_upload_handed_over_shows_in_the_session_and_f5_repeats_it(self):
        link = self.dir / "board"
        self.boards.append(h.Board(link, ["--forth"], workdir=self.dir))
        board = self.boards[-1]
        elsewhere = self.dir / "project"
        elsewhere.mkdir()
        (elsewhere / "app.txt").write_text(": sq dup * ;\n#include lib.txt\n")
        (elsewhere / "lib.txt").write_text(": cube dup sq * ;\n")
        s = Screen(["-i", "-d", str(link)], self.dir,
                   {"XDG_STATE_HOME": str(self.dir / "state"), "XDG_RUNTIME_DIR": str(self.runtime)})
        s.wait("Ctrl-] ends")
        s.type(b"1 2 +")  # a line half typed when the upload comes
        s.pump(0.3)
        r = self.caller("-d", str(link), "app.txt", cwd=elsewhere)
        self.assertEqual((r.returncode, r.stderr.decode()), (0, "app.txt: Loading .. Ready\n"))
        s.wait("handed over from %s: app.txt" % elsewhere)
        s.type(b" .\r")
        s.wait("1 2 + . 3 ok")
        board.received()
        s.type(b"\x0f")  # Ctrl-O: the last upload, wherever it came from
        s.wait(" Ready", count=2)
        s.type(b"3 cube .\r")
        s.wait("3 cube . 27 ok")
        self.assertEqual(board.received(), b": sq dup * ;\r: cube dup sq * ;\r3 cube .\r")
        s.type(b"\x1d")
        self.assertEqual(s.end(), 0, "\n".join(s.rows()))


if __name__ == "__main__":
    unittest.main()
