#!/usr/bin/env python3
"""Runs the copied Linux update command, as the page builds it, with `sudo` replaced by a recorder on
PATH: end to end against the real release host of the reference services (HTTPS with a certificate
made for the test, the package signed by the host), and against a small HTTPS host that serves
whatever manifest a case needs (hostile URLs, plain http, redirects). Only a package whose minisign
signature matches the build's key is handed to apt-get, and nothing the manifest says runs as code."""
import base64
import http.server
import json
import os
import re
import shutil
import signal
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


def print_command(manifest_url, public_key, ca_file=""):
    command = run("npx", "--no-install", "vite-node", os.path.join(HERE, "print_command.ts"),
                  manifest_url, public_key, ca_file, cwd=UI_DIR).stdout
    assert command.startswith("curl "), command
    return command


def make_sudo_recorder(folder):
    """A `sudo` that writes its arguments and keeps a copy of the package it was asked to install."""
    os.makedirs(folder)
    with open(f"{folder}/sudo", "w") as f:
        f.write('#!/bin/sh\nprintf "%s\\n" "$*" >> "$HALVORN_RECORD"\n'
                'for a; do case "$a" in *.deb) cp "$a" "$HALVORN_RECORD.deb";; esac; done\n')
    os.chmod(f"{folder}/sudo", 0o755)


def run_command(folder, command, extra_env=None):
    """Runs the copied command under bash with the recorder first on PATH; returns (result, sudo
    calls, the package apt-get got or None)."""
    record = os.path.join(folder, "record")
    for p in (record, record + ".deb"):
        if os.path.exists(p):
            os.remove(p)
    # Only what the case gives decides which certificates curl trusts.
    env = {k: v for k, v in os.environ.items() if k not in ("CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR")}
    env.update(PATH=f"{folder}/bin:{os.environ['PATH']}", HALVORN_RECORD=record, HOME=folder, **(extra_env or {}))
    result = subprocess.run(["bash", "-c", command], env=env, capture_output=True, text=True, timeout=60)
    calls, installed = [], None
    if os.path.exists(record):
        with open(record) as f:
            calls = f.read().splitlines()
    if os.path.exists(record + ".deb"):
        with open(record + ".deb", "rb") as f:
            installed = f.read()
    return result, calls, installed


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

        make_sudo_recorder(f"{d}/bin")
        cls.command = print_command(f"{cls.origin}/antivirus/latest.json", cls.public_key)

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
        result, calls, _ = run_command(self.dir, command or self.command, {"CURL_CA_BUNDLE": f"{self.dir}/ca.pem"})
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


@unittest.skipUnless(os.environ.get("HALVORN_SERVICES_BINARY"), "the reference services are not built")
class ReleaseHostEndToEndTest(unittest.TestCase):
    """The command as a development build makes it (its own certificate named with --cacert, no
    CA from the environment) against the reference services' release host."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="halvorn-release-")
        d = cls.dir
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", f"{d}/tls.key",
            "-out", f"{d}/tls.crt")
        for name in ("build", "other"):
            run("minisign", "-G", "-W", "-p", f"{d}/{name}.pub", "-s", f"{d}/{name}.key")
            os.chmod(f"{d}/{name}.key", 0o600)
        # As a development build carries it: the whole public-key file in Base64.
        with open(f"{d}/build.pub", "rb") as f:
            cls.public_key = base64.b64encode(f.read()).decode()
        cls.package = b"!<arch>\ndebian-binary   release host package\n" + os.urandom(4096)
        with open(f"{d}/halvorn-antivirus.deb", "wb") as f:
            f.write(cls.package)
        make_sudo_recorder(f"{d}/bin")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def start_host(self, signing_key):
        """Signs the package as the build does (or leaves it unsigned) and starts the services with
        the release host on HTTPS; returns the manifest URL."""
        package = f"{self.dir}/halvorn-antivirus.deb"
        if os.path.exists(package + ".minisig"):
            os.remove(package + ".minisig")
        if signing_key:
            run(os.environ["HALVORN_SERVICES_BINARY"], "sign", "--key", f"{self.dir}/{signing_key}.key", package)
        args = [os.environ["HALVORN_SERVICES_BINARY"], "serve", "--port", "0", "--https-port", "0",
                "--tls-cert", f"{self.dir}/tls.crt", "--tls-key", f"{self.dir}/tls.key",
                "--data-dir", tempfile.mkdtemp(dir=self.dir), "--package", package]
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(self.stop_host, proc)
        lines = []
        for line in proc.stdout:
            lines.append(line)
            found = re.search(r"release host also on (https://\S+)", line)
            if found:
                # Keep reading, so the host never blocks on a full pipe.
                threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True).start()
                return found.group(1) + "/antivirus/latest.json"
        self.fail("the services did not start: " + "".join(lines))

    @staticmethod
    def stop_host(proc):
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()

    def test_the_hosts_signed_package_reaches_apt_get(self):
        manifest = self.start_host("build")
        command = print_command(manifest, self.public_key, f"{self.dir}/tls.crt")
        result, calls, installed = run_command(self.dir, command)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(calls), 1, calls)
        self.assertRegex(calls[0], r"^apt-get install -y /.*/halvorn-antivirus\.deb$")
        self.assertEqual(installed, self.package)

    def test_a_wrong_or_missing_signature_installs_nothing(self):
        for name, signing_key, message in [
            ("signed with another key", "other", "signature is wrong"),
            ("package without a signature", None, ""),
        ]:
            with self.subTest(name):
                manifest = self.start_host(signing_key)
                command = print_command(manifest, self.public_key, f"{self.dir}/tls.crt")
                result, calls, installed = run_command(self.dir, command)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertEqual(calls, [])
                self.assertIsNone(installed)

    def test_the_certificate_is_not_trusted_without_being_named(self):
        manifest = self.start_host("build")
        result, calls, _ = run_command(self.dir, print_command(manifest, self.public_key))
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(calls, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
