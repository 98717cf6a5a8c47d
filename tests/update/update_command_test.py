#!/usr/bin/env python3
"""Runs the copied Linux update command, as the page builds it, against a local HTTPS release host
(self-signed test CA) with `sudo` replaced by a recorder on PATH: only a package whose minisign
signature matches the build's key is handed to apt-get, and nothing the manifest says runs as code."""
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

UI_DIR = os.environ.get("HALVORN_UI_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "ui")
HERE = os.path.dirname(os.path.abspath(__file__))


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


class Host(http.server.BaseHTTPRequestHandler):
    """Serves whatever the test put in `files` (path -> bytes), or a redirect from `redirects`."""

    files: dict = {}
    redirects: dict = {}
    requested: list = []

    def do_GET(self):
        Host.requested.append(self.path)
        if self.path in Host.redirects:
            self.send_response(302)
            self.send_header("Location", Host.redirects[self.path])
            self.end_headers()
            return
        body = Host.files.get(self.path)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class UpdateCommandTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="halvorn-update-")
        d = cls.dir
        # Test CA and a server certificate for 127.0.0.1 signed by it.
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test CA",
            "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", f"{d}/srv.key", "-out", f"{d}/srv.csr")
        with open(f"{d}/ext", "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        run("openssl", "x509", "-req", "-in", f"{d}/srv.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", f"{d}/ext", "-out", f"{d}/srv.pem")
        # The build's key pair and a stranger's.
        for name in ("build", "other"):
            run("minisign", "-G", "-W", "-p", f"{d}/{name}.pub", "-s", f"{d}/{name}.key")
        with open(f"{d}/build.pub") as f:
            cls.public_key = f.read().splitlines()[1]
        cls.package = b"!<arch>\ndebian-binary   test package\n"
        cls.good_sig = cls.sign("build")
        cls.other_sig = cls.sign("other")

        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Host)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(f"{d}/srv.pem", f"{d}/srv.key")
        cls.server.socket = ctx.wrap_socket(cls.server.socket, server_side=True)
        cls.origin = f"https://127.0.0.1:{cls.server.server_address[1]}"
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()

        # sudo recorder: writes its arguments and keeps a copy of the package it was asked to install.
        os.makedirs(f"{d}/bin")
        with open(f"{d}/bin/sudo", "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$*" >> "$HALVORN_RECORD"\n'
                    'for a; do case "$a" in *.deb) cp "$a" "$HALVORN_RECORD.deb";; esac; done\n')
        os.chmod(f"{d}/bin/sudo", 0o755)
        cls.command = run("npx", "--no-install", "vite-node", os.path.join(HERE, "print_command.ts"),
                          f"{cls.origin}/antivirus/latest.json", cls.public_key, cwd=UI_DIR).stdout
        assert cls.command.startswith("curl "), cls.command

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def sign(cls, name):
        with open(f"{cls.dir}/pkg", "wb") as f:
            f.write(cls.package)
        run("minisign", "-S", "-s", f"{cls.dir}/{name}.key", "-m", f"{cls.dir}/pkg", "-x", f"{cls.dir}/pkg.sig")
        with open(f"{cls.dir}/pkg.sig", "rb") as f:
            return f.read()

    def serve(self, platform, files=None, redirects=None, command=None):
        """Publishes a manifest with `platform` and runs the command; returns (result, sudo calls)."""
        Host.files = {"/antivirus/latest.json": json.dumps(
            {"version": "9.9.9", "platforms": {"linux-x86_64": platform}}).encode(), **(files or {})}
        Host.redirects = redirects or {}
        Host.requested = []
        record = os.path.join(self.dir, "record")
        for p in (record, record + ".deb"):
            if os.path.exists(p):
                os.remove(p)
        env = dict(os.environ, PATH=f"{self.dir}/bin:{os.environ['PATH']}", CURL_CA_BUNDLE=f"{self.dir}/ca.pem",
                   HALVORN_RECORD=record, HOME=self.dir)
        result = subprocess.run(["bash", "-c", command or self.command], env=env, capture_output=True, text=True,
                                timeout=60)
        calls = []
        if os.path.exists(record):
            with open(record) as f:
                calls = f.read().splitlines()
        return result, calls

    def test_signed_package_is_installed(self):
        for platform, files in [
            ({"url": f"{self.origin}/pkg/a.deb"}, {"/pkg/a.deb": self.package, "/pkg/a.deb.minisig": self.good_sig}),
            ({"url": f"{self.origin}/pkg/b.deb", "signature_url": f"{self.origin}/sig/b"},
             {"/pkg/b.deb": self.package, "/sig/b": self.good_sig}),
        ]:
            with self.subTest(platform=platform):
                result, calls = self.serve(platform, files)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(len(calls), 1)
                self.assertRegex(calls[0], r"^apt-get install -y /.*/halvorn-antivirus\.deb$")
                with open(os.path.join(self.dir, "record.deb"), "rb") as f:
                    self.assertEqual(f.read(), self.package)

    def test_bad_or_missing_signature_installs_nothing(self):
        url = f"{self.origin}/pkg/a.deb"
        for name, files in [
            ("stranger's key", {"/pkg/a.deb": self.package, "/pkg/a.deb.minisig": self.other_sig}),
            ("missing", {"/pkg/a.deb": self.package}),
            ("empty", {"/pkg/a.deb": self.package, "/pkg/a.deb.minisig": b""}),
            ("package changed", {"/pkg/a.deb": self.package + b"x", "/pkg/a.deb.minisig": self.good_sig}),
        ]:
            with self.subTest(name):
                result, calls = self.serve({"url": url}, files)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(calls, [])

    def test_hostile_urls_are_inert(self):
        marker = os.path.join(self.dir, "pwned")
        for url in [
            f"{self.origin}/pkg/$(touch {marker}).deb",
            f"{self.origin}/pkg/`touch {marker}`.deb",
            f"{self.origin}/pkg/a.deb'; touch {marker}; echo '",
            f'{self.origin}/pkg/a.deb"; touch {marker}; echo "',
            f"{self.origin}/pkg/a.deb\ntouch {marker}",
            f"-o{marker} {self.origin}/pkg/a.deb",
        ]:
            with self.subTest(url=url):
                result, calls = self.serve({"url": url, "signature_url": url + ".minisig"})
                self.assertFalse(os.path.exists(marker), result.stderr)
                self.assertEqual(calls, [])

    def test_anything_but_https_is_refused(self):
        plain = "http://127.0.0.1:9/pkg/a.deb"
        files = {"/pkg/a.deb": self.package, "/pkg/a.deb.minisig": self.good_sig}
        for name, platform, redirects in [
            ("plain http package", {"url": plain, "signature_url": f"{self.origin}/pkg/a.deb.minisig"}, {}),
            ("plain http signature", {"url": f"{self.origin}/pkg/a.deb", "signature_url": plain + ".minisig"}, {}),
            ("file URL", {"url": "file:///etc/passwd"}, {}),
            ("redirect to http", {"url": f"{self.origin}/moved.deb", "signature_url": f"{self.origin}/pkg/a.deb.minisig"},
             {"/moved.deb": plain}),
        ]:
            with self.subTest(name):
                result, calls = self.serve(platform, files, redirects)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(calls, [])

    def test_manifest_over_plain_http_is_refused(self):
        command = self.command.replace(self.origin, self.origin.replace("https:", "http:"), 1)
        result, calls = self.serve({"url": f"{self.origin}/pkg/a.deb"},
                                   {"/pkg/a.deb": self.package, "/pkg/a.deb.minisig": self.good_sig},
                                   command=command)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(calls, [])
        self.assertEqual(Host.requested, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
