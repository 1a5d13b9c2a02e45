"""velka-load -d rfc2217://HOST:PORT against Debian's real ser2net, serving the simulated
board's pty on a loopback port: Telnet with the serial port settings of RFC 2217, and a
plain Telnet server that refuses them. VELKA_LOAD names the program, as for test_load."""
import errno
import os
import re
import shutil
import socket
import subprocess
import threading
import unittest

from test_load import (CONTROL_CASES, LOAD, SHIM, TABBED,  # puts tests/e2e on the path
                       TABBED_SENT, LoadCase, check_control, numbered, restarting)
import harness as h  # noqa: E402

SER2NET = shutil.which("ser2net") or shutil.which("ser2net", path="/usr/sbin:/sbin")
BANNER = "Nivor ~ ready\\r\\n"  # ser2net's escapes; a "~" taken for an answer rejects line 1
NOTICE = "the server does not take the serial port settings (RFC 2217)"


def listening(host, port):
    """Whether something listens there: a bind of the same address fails."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        try:
            s.bind((host, port))
        except OSError as e:
            return e.errno == errno.EADDRINUSE
    return False


@unittest.skipUnless(SER2NET, "ser2net is not installed (scripts/install-deps installs it)")
class Rfc2217Test(LoadCase):
    def serve(self, board, accepter="telnet(rfc2217)", host="127.0.0.1", env=None):
        """ser2net in the foreground on a free port of host, for board's pty at 19200
        baud (env: more of its environment); the -d argument that reaches it."""
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        with socket.socket(family) as s:
            s.bind((host, 0))
            port = s.getsockname()[1]
        config = self.dir / ("ser2net%d.yaml" % port)
        config.write_text("connection: &board\n"
                          "    accepter: %s,tcp,%s,%d\n"
                          "    connector: serialdev,%s,19200n81,local\n"
                          "    options:\n"
                          "      banner: \"%s\"\n" % (accepter, host, port, board.slave, BANNER))
        proc = subprocess.Popen([SER2NET, "-n", "-d", "-c", str(config)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True,
                                env={**os.environ, **(env or {})})
        self.addCleanup(h.end_process, proc)
        h.wait_for(lambda: listening(host, port), 10, "ser2net on port %d" % port)
        return "%s:%d" % ("[%s]" % host if ":" in host else host, port)

    def test_uploads_through_ser2net(self):
        # (name, ser2net's accepter, its address, rate the pty has afterwards, notice said)
        cases = [
            ("RFC 2217: the rate is set", "telnet(rfc2217)", "127.0.0.1", 115200, False),
            ("RFC 2217 over IPv6", "telnet(rfc2217)", "::1", 115200, False),
            ("plain Telnet: the upload goes at the server's rate", "telnet", "127.0.0.1", 19200,
             True),
        ]
        for name, accepter, host, speed, notice in cases:
            with self.subTest(name):
                # A slow board: the rate is read while the line is open, since ser2net puts
                # the port's settings back once its client has gone.
                board = self.board("--delay", "200")
                address = self.serve(board, accepter, host)
                p = self.start_load("-d", "rfc2217://" + address, "-b", "115200", "-t", "5",
                                    self.source(TABBED))
                board.wait_lines(1)
                self.assertEqual(board.speed(), speed)
                _, err = p.communicate(timeout=30)
                err = err.decode()
                self.assertEqual(p.returncode, 0, err)
                self.assertTrue(err.endswith(" Ready\n"), err)
                self.assertEqual(NOTICE in err, notice, err)
                self.assertEqual(len(err.splitlines()), 1 + notice, err)
                self.assertEqual(board.received(), TABBED_SENT)

    def test_an_answer_holding_0xff_is_shown_once(self):
        line = b"65 emit 255 emit 66 emit"  # the board answers A, 0xFF, B
        # (args, piped keys, what reaches the board, what standard output holds); a key 0xFF
        # (in a comment) goes out doubled and must reach the board as one byte.
        cases = [
            (("-v", self.source(line + b"\n")), None, line + b"\r",
             b"    " + line + b" A\\xFFB ok\n"),
            (("-i",), line + b" \\ \xff\r", line + b" \\ \xff\r",
             line + b" \\ \xff A\xffB ok\r\n"),
        ]
        for args, keys, received, shown in cases:
            with self.subTest(args=args):
                board = self.board("--forth")
                address = self.serve(board)
                r = subprocess.run([*LOAD, "-d", "rfc2217://" + address, *args], cwd=self.dir,
                                   input=keys, capture_output=True, timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(shown, r.stdout)
                self.assertEqual(board.received(), received)

    @unittest.skipUnless(SHIM, "the pty shim is not built beside velka-load")
    def test_control_lines_reach_the_port_behind_ser2net(self):
        for case in CONTROL_CASES:
            with self.subTest(args=case[0]):
                shim = self.dir / ("shim%d.log" % len(self.boards))
                board = self.board(*restarting(shim, case[3]))
                address = self.serve(board, env={"LD_PRELOAD": str(SHIM),
                                                 "VELKA_PTYSHIM_LOG": str(shim)})
                r = self.run_load("-d", "rfc2217://" + address, *case[0],
                                  self.source(numbered(2)))
                check_control(self, case, h.shim_log(shim), board, r.returncode,
                              r.stderr.decode())

    def test_a_server_that_ignores_the_control_lines(self):
        got = bytearray()
        server = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(server.close)
        threading.Thread(target=serve_without_control, args=(server, got), daemon=True).start()
        r = self.run_load("-d", "rfc2217://127.0.0.1:%d" % server.getsockname()[1], "-t", "3",
                          "--reset", "dtr", self.source(numbered(2)))
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 2, err)
        self.assertEqual(err.splitlines(), [
            "velka-load: rfc2217://127.0.0.1:%d: the server did not confirm DTR off (RFC 2217): "
            "the board was not reset" % server.getsockname()[1]])
        self.assertNotIn(b"1 .\r", bytes(got))


def serve_without_control(server, got):
    """A Telnet server with the COM-PORT-OPTION that confirms every setting but the control
    lines' (DTR, RTS, BREAK), as one with no modem control does; got: all it received."""
    conn, _ = server.accept()
    with conn:
        conn.sendall(b"\xff\xfd,\xff\xfb\x00\xff\xfd\x00")  # DO COM-PORT, WILL/DO BINARY
        while chunk := conn.recv(4096):
            got.extend(chunk)
            for command, value in re.findall(rb"\xff\xfa,(.)(.*?)\xff\xf0", chunk, re.S):
                if command != b"\x05" or value in (b"\x00", b"\x01"):  # SET-CONTROL: flow only
                    conn.sendall(b"\xff\xfa," + bytes([command[0] + 100]) + value + b"\xff\xf0")


if __name__ == "__main__":
    unittest.main()
