"""Who may use zorixConsole, without a browser: it refuses to serve beyond loopback unprotected, logs users
in by password only, takes commands only with the session's token, records each with its user, and sends
its pages with the headers that keep them from running anything but their own scripts.

Usage: consoleAccessTest.py ZORIX_CONSOLE EXAMPLE_COMPONENT
"""
import http.cookiejar
import json
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

from consoleProcesses import ChildProcesses, console_address, file_registry, read_started


CONSOLE, COMPONENT = sys.argv[1], sys.argv[2]


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *arguments):
        return None


class ConsoleAccessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = Path(tempfile.mkdtemp(prefix="consoleAccessTest-"))
        cls.children = ChildProcesses()
        cls.registry = file_registry(cls.directory)
        read_started(cls.children.start([COMPONENT, "cam1", "-s", cls.registry]))
        cls.certificate, cls.key = cls.directory / "console.crt", cls.directory / "console.key"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(cls.key),
                        "-out", str(cls.certificate)], check=True, capture_output=True)
        cls.key.chmod(0o600)
        cls.users = cls.directory / "console.users"
        cls.add_user("alice", "correct horse")

    @classmethod
    def tearDownClass(cls):
        cls.children.stop_all()
        shutil.rmtree(cls.directory, ignore_errors=True)

    @classmethod
    def add_user(cls, name, password):
        return subprocess.run([CONSOLE, "--users", str(cls.users), "--add-user", name], input=password + "\n",
                              capture_output=True, text=True, timeout=30)

    def run_console(self, *arguments):
        return subprocess.run([CONSOLE, "-s", self.registry, *arguments], capture_output=True, text=True, timeout=30)

    def start_console(self, *arguments):
        return console_address(self.children.start([CONSOLE, "-s", self.registry, *arguments]))

    def test_beyond_loopback_it_serves_only_https_to_logged_in_users(self):
        tls = ["--tls-cert", str(self.certificate), "--tls-key", str(self.key)]
        cases = {
            "nothing": ([], "give --tls-cert, --tls-key, --users"),
            "users without TLS": (["--users", str(self.users)], "give --tls-cert, --tls-key ("),
            "TLS without users": (tls, "give --users ("),
        }
        for title, (arguments, expected) in cases.items():
            with self.subTest(title):
                result = self.run_console("--listen", "0.0.0.0:0", *arguments)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("beyond this host, only over HTTPS to logged-in users: " + expected, result.stderr)

    def test_a_users_file_others_may_read_is_refused(self):
        shared = self.directory / "shared.users"
        shutil.copy(self.users, shared)
        shared.chmod(0o644)
        result = self.run_console("--listen", "127.0.0.1:0", "--users", str(shared))
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"can be read or changed by other users; make it private: chmod 600 {shared}", result.stderr)
        self.assertEqual(self.users.stat().st_mode & 0o777, 0o600)
        self.assertNotIn("correct horse", self.users.read_text())

    def test_users_log_in_by_password_and_every_command_is_audited_with_its_user(self):
        audit_log = self.directory / "audit.log"
        address = self.start_console("--listen", "127.0.0.1:0", "--users", str(self.users), "--tls-cert",
                                     str(self.certificate), "--tls-key", str(self.key), "--audit-log", str(audit_log))
        self.assertTrue(address.startswith("https://127.0.0.1:"), address)
        context = ssl.create_default_context(cafile=str(self.certificate))
        cookies = http.cookiejar.CookieJar()
        browser = urllib.request.build_opener(urllib.request.HTTPSHandler(context=context),
                                              urllib.request.HTTPCookieProcessor(cookies), NoRedirect)

        def request(path, form=None, body=None, headers=None):
            data = urllib.parse.urlencode(form).encode() if form else json.dumps(body).encode() if body else None
            sent = urllib.request.Request(address + path.lstrip("/"), data=data, headers=headers or {})
            if body is not None:
                sent.add_header("Content-Type", "application/json")
            try:
                with browser.open(sent, timeout=20) as response:
                    return response.status, response.headers, response.read()
            except urllib.error.HTTPError as error:
                return error.code, error.headers, error.read()

        status, headers, _ = request("/")
        self.assertEqual((status, headers["Location"]), (302, "/login"))
        for page in ("/login", "/static/console.js"):
            _, headers, _ = request(page)
            self.assertIn("script-src 'self'", headers["Content-Security-Policy"])
            self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])
            self.assertEqual(headers["X-Content-Type-Options"], "nosniff")

        status, headers, _ = request("/login", form={"user": "alice", "password": "wrong horse"})
        self.assertEqual((status, headers["Location"]), (302, "/login?refused"))
        self.assertEqual(len(cookies), 0)
        self.assertEqual(request("/api/session")[0], 401)

        status, headers, _ = request("/login", form={"user": "alice", "password": "correct horse"})
        self.assertEqual((status, headers["Location"]), (302, "/"))
        cookie = headers["Set-Cookie"]
        for flag in ("HttpOnly", "Secure", "SameSite=Strict"):
            self.assertIn(flag, cookie)
        session = json.loads(request("/api/session")[2])
        self.assertEqual(session["user"], "alice")

        command = {"identity": "cam1", "command": "GetState"}
        status, _, reply = request("/api/command", body=command)
        self.assertEqual(status, 403, "a command without the session's token")
        status, _, reply = request("/api/command", body=command, headers={"X-CSRF-Token": session["csrf"]})
        self.assertEqual((status, json.loads(reply)), (200, {"identity": "cam1", "reply": "NotReady"}))
        refused = dict(command, command="Run")
        reply = json.loads(request("/api/command", body=refused, headers={"X-CSRF-Token": session["csrf"]})[2])
        self.assertIn("Command 'Run' is not accepted in state 'NotReady'", reply["error"])

        lines = audit_log.read_text().splitlines()
        self.assertIn('login refused for user "alice"', lines[0])
        self.assertIn('user "alice" logged in', lines[1])
        self.assertTrue(lines[2].endswith('user "alice" sent "GetState" to "cam1": replied "NotReady"'), lines[2])
        self.assertIn('user "alice" sent "Run" to "cam1": failed: "Command \'Run\' is not accepted', lines[3])
        self.assertEqual(len(lines), 4, "the command without a token never went out")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
