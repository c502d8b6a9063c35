#!/usr/bin/env python3
"""The HTTP choppers and parsers against independent HTTP implementations:
h11 parses the same byte streams (split at every position and at random
ones), curl sends requests to a listening server parser, and the client's
requests go to Python's http.server, whose received forms are read back with
the multipart and email parsers."""
import email.parser
import http.server
import io
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import threading
import unittest

import h11
import multipart

BUILD = os.environ.get("KELO_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
DRIVER = os.path.join(BUILD, "tests", "http_driver")


def parse(mode, data, cuts=(), end="feed"):
    out = subprocess.run([DRIVER, "parse", mode, end] + [str(c) for c in cuts], input=data,
                         capture_output=True, timeout=30, check=True)
    return [json.loads(line) for line in out.stdout.decode().splitlines()]


def response(status=200, reason="OK", version="1.1", headers=(), body=b"", length=True):
    head = "HTTP/%s %d %s\r\n" % (version, status, reason)
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    if length:
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode() + b"\r\n" + body


def h11_response(data, close=False):
    """What h11 reads from a response stream to a GET: the response and body."""
    conn = h11.Connection(our_role=h11.CLIENT)
    conn.send(h11.Request(method="GET", target="/", headers=[("Host", "example")]))
    conn.send(h11.EndOfMessage())
    conn.receive_data(data)
    if close:
        conn.receive_data(b"")
    events, body = [], b""
    while True:
        event = conn.next_event()
        if event is h11.NEED_DATA or isinstance(event, h11.ConnectionClosed):
            break
        if isinstance(event, h11.Response):
            events.append(event)
        elif isinstance(event, h11.Data):
            body += event.data
        elif isinstance(event, h11.EndOfMessage):
            break
    return events[0], body


def header_value(event, name):
    for key, value in event.headers:
        if key.decode().lower() == name.lower():
            return value.decode("latin-1")
    return ""


def expected_fields(event):
    disposition = header_value(event, "Content-Disposition")
    file_name = ""
    if ";" in disposition:
        rest = disposition.split(";", 1)[1].strip()
        if rest.lower().startswith("filename"):
            file_name = rest[8:].strip()[1:].strip()
    major, minor = event.http_version.decode().split(".")
    return {
        "version": (int(major) << 16) | (int(minor) * 10),
        "status": event.status_code,
        "statusText": "%d %s" % (event.status_code, event.reason.decode()),
        "date": header_value(event, "Date"),
        "server": header_value(event, "Server"),
        "contentType": header_value(event, "Content-Type").split(";")[0],
        "contentDisposition": disposition.split(";")[0],
        "fileName": file_name,
    }


RESPONSES = [
    response(headers=[("Date", "Tue, 15 Nov 1994 08:12:31 GMT"), ("Server", "Apache/2.4.1"),
                      ("Content-Type", "text/html; charset=utf-8")], body=b"<html>hello</html>"),
    response(404, "Not Found", "1.0", [("Server", "tiny")], b"missing"),
    response(200, "OK", "1.1", [("Content-Type", "application/octet-stream"),
                                ("Content-Disposition", 'attachment; filename="scene file.klmesh"')],
             bytes(range(256)) * 3),
    response(204, "No Content", "1.1", [("Date", "Wed, 01 Jan 2025 00:00:00 GMT")], b""),
    response(500, "Internal Server Error", "1.1", [("content-type", "text/plain")], b"x" * 1000),
]


class AgainstH11(unittest.TestCase):
    def check_response(self, data, cuts, end="feed"):
        event, body = h11_response(data)
        got = parse("client", data, cuts, end)
        self.assertGreaterEqual(len(got), 2, (cuts, got))
        header = got[0]["header"]
        for key, value in expected_fields(event).items():
            self.assertEqual(header[key], value, (key, cuts))
        self.assertEqual(header["contentLength"], int(header_value(event, "Content-Length") or -1))
        self.assertEqual(bytes.fromhex(got[1]["body"]), body, cuts)

    def test_responses_split_at_every_position(self):
        for data in RESPONSES[:2]:
            for cut in range(len(data) + 1):
                self.check_response(data, [cut])

    def test_responses_split_at_random_positions(self):
        rng = random.Random(45)
        for data in RESPONSES:
            for _ in range(25):
                cuts = sorted(rng.sample(range(len(data) + 1), rng.randint(1, 8)))
                self.check_response(data, cuts)

    def test_pipelined_responses_keep_their_body_boundaries(self):
        kept = [r for r in RESPONSES if not r.startswith(b"HTTP/1.0")]
        data = b"".join(kept)
        got = parse("client", data, range(0, len(data), 97))
        headers = [g["header"] for g in got if "header" in g]
        bodies = [bytes.fromhex(g["body"]) for g in got if "body" in g]
        conn = h11.Connection(our_role=h11.CLIENT)
        expected = []
        conn.receive_data(data)
        for _ in kept:
            conn.send(h11.Request(method="GET", target="/", headers=[("Host", "h")]))
            conn.send(h11.EndOfMessage())
            body = b""
            while True:
                event = conn.next_event()
                if isinstance(event, h11.Response):
                    status = event.status_code
                elif isinstance(event, h11.Data):
                    body += event.data
                elif isinstance(event, h11.EndOfMessage):
                    break
            expected.append((status, body))
            conn.start_next_cycle()
        self.assertEqual([(h["status"], b) for h, b in zip(headers, bodies)], expected)

    def test_a_body_without_length_ends_with_the_connection_through_both_paths(self):
        data = response(200, "OK", "1.0", [("Server", "old")], b"until the end", length=False)
        event, body = h11_response(data, close=True)
        self.assertEqual(body, b"until the end")
        for end in ("feed", "closed"):
            got = parse("client", data, [10, 40], end)
            self.assertEqual(got[0]["header"]["contentLength"], -1)
            self.assertEqual(bytes.fromhex(got[1]["body"]), body, end)
        # Without an end the body is never delivered.
        self.assertEqual(len(parse("client", data, [10], "open")), 1)

    def test_a_response_the_close_cuts_short_is_bad_data_never_a_body(self):
        whole = response(body=b"x" * 100)
        for data in (whole[:-91], whole[:whole.index(b"\r\n\r\n") + 4], whole[:20]):
            for end in ("feed", "closed"):
                got = parse("client", data, [7], end)
                self.assertFalse([g for g in got if "body" in g], (data, end, got))
                if len(data) > 20:
                    self.assertEqual(got[0]["header"]["contentLength"], 100)
                if b"x" in data or len(data) == 20:
                    self.assertIn("bad", got[-1], (data, end))
        # A body of no length, and one that came whole, end well with the close.
        for data, body in ((response(body=b""), b""), (whole, b"x" * 100)):
            for end in ("feed", "closed"):
                got = parse("client", data, [], end)
                self.assertEqual(bytes.fromhex(got[1]["body"]), body, end)
                self.assertFalse([g for g in got if "bad" in g], end)

    def test_requests_agree_on_target_and_host(self):
        for target, host in (("/", "localhost"), ("/a/b.html?x=1&y=2", "render01:8080"),
                             ("/" + "p" * 4095, "h")):
            data = ("GET %s HTTP/1.1\r\nHost: %s\r\nAccept: */*\r\n\r\n" % (target, host)).encode()
            conn = h11.Connection(our_role=h11.SERVER)
            conn.receive_data(data)
            event = conn.next_event()
            for cut in (0, 1, len(data) // 2, len(data) - 1):
                got = parse("server", data, [cut], "open")
                self.assertEqual(got[0]["header"]["target"], event.target.decode())
                self.assertEqual(got[0]["header"]["host"], header_value(event, "Host"))

    def test_edge_cases(self):
        # A byte 0xA0 in a header drops the data through it; the block after it is read.
        data = b"HTTP/1.1 200 OK\r\nServer: a\xa0b\r\n\r\n" + response(201, "Created", body=b"ok")
        got = parse("client", data, [5])
        self.assertIn("bad", got[0])
        # What follows the byte up to the block's end reads as a block of its
        # own (no status, no length), so the rest is its body until the close.
        self.assertEqual((got[1]["header"]["status"], got[1]["header"]["server"]), (0, ""))
        self.assertEqual(bytes.fromhex(got[2]["body"]), data[data.index(b"HTTP/1.1 201"):])
        # A lower-case content-length; that many bytes are one body.
        data = b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nabcdeHTTP/1.1 202 Accepted\r\n\r\n"
        got = parse("client", data, [], "open")
        self.assertEqual(bytes.fromhex(got[1]["body"]), b"abcde")
        self.assertEqual(got[2]["header"]["status"], 202)
        # A version that is no number of the version word's range reads as 0.
        for version in ("inf", "nan", "-1.0", "99999.5", "1.1x", "0x1"):
            got = parse("client", b"HTTP/" + version.encode() + b" 200 OK\r\n\r\n", [], "open")
            self.assertEqual((got[0]["header"]["version"], got[0]["header"]["status"]), (0, 200), version)
        # A status line without a number is bad data as a whole.
        got = parse("client", b"HTTP/1.1 OK\r\n\r\n", [], "open")
        self.assertEqual(got, [{"bad": 11}])  # the block without its blank line

    def test_untrustworthy_lengths_are_bad_data_and_drop_the_rest(self):
        for value in ("-5", "abc", "67108865", "99999999999999999999", "12 34"):
            data = ("HTTP/1.1 200 OK\r\nContent-Length: %s\r\n\r\n" % value).encode() + b"body" + response(body=b"x")
            got = parse("client", data, [], "feed")
            self.assertIn("bad", got[0], value)
            self.assertFalse(any("header" in g or "body" in g for g in got), (value, got))
        got = parse("client", b"HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n", [], "open")
        self.assertEqual(got[0]["header"]["contentLength"], 67108864)

    def test_conflicting_lengths_are_bad_data_and_a_repeated_one_is_not(self):
        # h11 refuses the conflicting pair too and takes the repeated one.
        conflicting = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 9\r\n\r\nbody" + response(body=b"x")
        conn = h11.Connection(our_role=h11.CLIENT)
        conn.send(h11.Request(method="GET", target="/", headers=[("Host", "h")]))
        conn.receive_data(conflicting)
        with self.assertRaises(h11.RemoteProtocolError):
            conn.next_event()
        got = parse("client", conflicting, [], "feed")
        self.assertIn("bad", got[0])
        self.assertFalse(any("header" in g or "body" in g for g in got), got)
        repeated = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\nbody"
        event, body = h11_response(repeated)
        got = parse("client", repeated, [], "open")
        self.assertEqual((got[0]["header"]["contentLength"], bytes.fromhex(got[1]["body"])), (4, body))

    def test_a_status_code_is_exactly_three_digits(self):
        for line in (b"HTTP/1e30 2000000000000 OK", b"HTTP/1.1 4294967496 OK", b"HTTP/1.1 20 OK",
                     b"HTTP/1.1 2000 OK", b"HTTP/1.1 -20 OK", b"HTTP/1.1 +200 OK", b"HTTP/1.1 20x OK"):
            conn = h11.Connection(our_role=h11.CLIENT)
            conn.send(h11.Request(method="GET", target="/", headers=[("Host", "h")]))
            conn.receive_data(line + b"\r\n\r\n")
            with self.assertRaises(h11.RemoteProtocolError, msg=line):
                conn.next_event()
            self.assertEqual(parse("client", line + b"\r\n\r\n", [], "open"), [{"bad": len(line)}], line)
        # (A 100 is an interim response, which is passed over: 101 is the lowest final one.)
        for line, status in ((b"HTTP/1.1 599 Odd", 599), (b"HTTP/1.1 101", 101)):
            self.assertEqual(parse("client", line + b"\r\n\r\n", [], "open")[0]["header"]["status"], status)

    def test_fields_of_one_response_do_not_show_in_the_next(self):
        data = (response(headers=[("Date", "Tue, 15 Nov 1994 08:12:31 GMT"), ("Server", "a"),
                                  ("Content-Type", "text/html"),
                                  ("Content-Disposition", 'attachment; filename="f"')], body=b"1")
                + response(404, "Not Found", body=b"22"))
        second = [g["header"] for g in parse("client", data, [], "open") if "header" in g][1]
        self.assertEqual(second, dict(second, status=404, date="", server="", contentType="",
                                      contentDisposition="", fileName="", contentLength=2))

    def test_each_request_has_its_own_target_and_host(self):
        data = (b"GET /secret HTTP/1.1\r\nHost: inside\r\n\r\n"
                b"POST /other HTTP/1.1\r\n\r\n"
                b"GET /third HTTP/1.1\r\n\r\n")
        headers = [g["header"] for g in parse("server", data, [], "open") if "header" in g]
        self.assertEqual([(h["target"], h["host"]) for h in headers],
                         [("/secret", "inside"), (None, ""), ("/third", "")])


class Curl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = subprocess.Popen([DRIVER, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        cls.port = json.loads(cls.server.stdout.readline())["port"]

    @classmethod
    def tearDownClass(cls):
        cls.server.stdin.close()
        cls.server.wait(20)

    def curl(self, path):
        return subprocess.run(["curl", "-s", "-i", "--max-time", "10", "http://127.0.0.1:%d%s" % (self.port, path)],
                              capture_output=True, timeout=30)

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_the_stored_target_comes_back(self):
        for path in ("/", "/index.html", "/a/b/c?query=1", "/" + "q" * 4095):
            out = self.curl(path).stdout
            self.assertTrue(out.startswith(b"HTTP/1.1 200 OK\r\n"), out[:80])
            self.assertTrue(out.endswith(b"\r\n\r\n" + path.encode()), path[:20])

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_an_over_long_target_is_answered_with_403(self):
        out = self.curl("/" + "q" * 4096).stdout
        self.assertEqual(out, b"HTTP/1.1 403 Forbidden\r\n\r\n")


class Recorder(http.server.BaseHTTPRequestHandler):
    received = []

    def log_message(self, *args):
        pass

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        Recorder.received.append(("GET", self.requestline, dict(self.headers), b""))
        self.answer(b"got " + self.path.encode())

    def do_POST(self):
        length = int(self.headers["Content-Length"])
        Recorder.received.append(("POST", self.requestline, dict(self.headers), self.rfile.read(length)))
        self.answer(b"posted")


class ClientRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
        cls.port = cls.httpd.server_address[1]
        threading.Thread(target=cls.httpd.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.httpd.shutdown()

    def request(self, url, proxy="-", method="get", fields=()):
        out = subprocess.run([DRIVER, "request", url, proxy, method] + list(fields), capture_output=True,
                             text=True, timeout=60)
        return json.loads(out.stdout)

    def test_get_arrives_as_sent(self):
        Recorder.received.clear()
        got = self.request("http://127.0.0.1:%d/files/scene.klmesh" % self.port)
        self.assertEqual(got["rc"], 0)
        self.assertEqual(got["status"], 200)
        self.assertEqual(bytes.fromhex(got["body"]), b"got /files/scene.klmesh")
        self.assertTrue(got["savePath"].endswith("/http/scene.klmesh"), got["savePath"])
        method, line, headers, _ = Recorder.received[0]
        self.assertEqual(line, "GET /files/scene.klmesh HTTP/1.1")
        self.assertEqual(headers["HOST"], "127.0.0.1:%d" % self.port)
        got = self.request("http://127.0.0.1:%d" % self.port)
        self.assertEqual(bytes.fromhex(got["body"]), b"got /")
        self.assertTrue(got["savePath"].endswith("/http/index.html"))

    def test_multipart_post_fields_read_back(self):
        Recorder.received.clear()
        got = self.request("http://127.0.0.1:%d/upload" % self.port, method="post",
                           fields=["title=A scene", "count=3", "mesh=v 0 0 0|cube.obj|text/plain",
                                   "blob=\x01\x02 bytes|data.bin|application/octet-stream"])
        self.assertEqual(got["rc"], 0)
        self.assertEqual(bytes.fromhex(got["body"]), b"posted")
        _, line, headers, body = Recorder.received[0]
        self.assertEqual(line, "POST /upload HTTP/1.1")
        content_type = headers["Content-Type"]
        boundary = content_type.split("boundary=")[1]
        self.assertRegex(boundary, r"^-{27}[0-9]{29}$")
        self.assertEqual(int(headers["Content-Length"]), len(body))
        # The standard library's MIME parser.
        message = email.parser.BytesParser().parsebytes(
            b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
        parts = [(p.get_param("name", header="content-disposition"), p.get_filename(),
                  p.get_content_type() if p.get("Content-Type") else None, p.get_payload(decode=True))
                 for p in message.get_payload()]
        self.assertEqual(parts, [("title", None, None, b"A scene"), ("count", None, None, b"3"),
                                 ("mesh", "cube.obj", "text/plain", b"v 0 0 0"),
                                 ("blob", "data.bin", "application/octet-stream", b"\x01\x02 bytes")])
        # python3-multipart, an independent form parser.
        fields, files = {}, {}
        multipart.parse_form({"Content-Type": content_type.encode(), "Content-Length": str(len(body)).encode()},
                             io.BytesIO(body), lambda f: fields.__setitem__(f.field_name, f.value),
                             lambda f: files.__setitem__(f.field_name, (f.file_name, f.file_object.getvalue())))
        self.assertEqual(fields, {b"title": b"A scene", b"count": b"3"})
        self.assertEqual(files, {b"mesh": (b"cube.obj", b"v 0 0 0"), b"blob": (b"data.bin", b"\x01\x02 bytes")})

    def test_a_proxy_gets_the_whole_url(self):
        Recorder.received.clear()
        got = self.request("http://render01.example/x/y.txt", proxy="127.0.0.1:%d" % self.port)
        self.assertEqual(got["rc"], 0)
        _, line, headers, _ = Recorder.received[0]
        self.assertEqual(line, "GET http://render01.example/x/y.txt HTTP/1.1")
        self.assertEqual(headers["HOST"], "render01.example")
        # A proxy text without a port means 0.0.0.0:8080: a connection
        # attempt there, never a host lookup.
        got = self.request("http://render01.example/", proxy="127.0.0.1")
        self.assertNotIn(got["rc"], (-10, -2))

    def test_bad_urls_and_unknown_hosts(self):
        # A port is the whole text from 1 to 65535 ("80x" was 80, "99999" another port).
        for url in ("http:/", "", "http://127.0.0.1/a b", "http://127.0.0.1/a\r\nX: y", "http://127.0.0.1:80x/",
                    "http://127.0.0.1:99999/", "http://127.0.0.1:-1/", "http://127.0.0.1:0/"):
            self.assertEqual(self.request(url)["rc"], -2, url)
        self.assertEqual(self.request("http://render01.example/", proxy="127.0.0.1:80x")["rc"], -2)
        if shutil.which("unshare") and subprocess.run(["unshare", "-rn", "true"]).returncode == 0:
            out = subprocess.run(["unshare", "-rn", DRIVER, "request", "http://kelo-no-such-host.invalid/",
                                  "-", "get"], capture_output=True, text=True, timeout=60)
            self.assertEqual(json.loads(out.stdout)["rc"], -10)

    def test_a_connection_that_ends_before_the_whole_response_fails_at_once(self):
        # Not after the ten seconds of waiting, as a request with no answer
        # in time (-1): the close, with no response, a cut one or one that
        # cannot be read, says that none will come. An interim response is
        # no response: the one after it is.
        for answer, rc, body in ((b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n123456789", -11, b""),
                                 (b"HTTP/1.1 200 OK\r\nContent-Len", -11, b""),
                                 (b"HTTP/1.1 200 OK\r\n\r\nuntil the close", 0, b"until the close"),
                                 (b"", -11, b""),
                                 (b"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", -11, b""),
                                 (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nhello", -11, b""),
                                 (b"SSH-2.0-OpenSSH_9.2\r\n\r\n", -11, b""),
                                 (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, b"ok")):
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(5)

            def serve():
                conn, _ = listener.accept()
                with conn:
                    conn.recv(65536)
                    conn.sendall(answer)

            server = threading.Thread(target=serve)
            server.start()
            try:
                got = self.request("http://127.0.0.1:%d/cut" % listener.getsockname()[1])
                self.assertEqual((got["rc"], bytes.fromhex(got["body"])), (rc, body), answer)
                if rc == 0:
                    self.assertEqual(got["status"], 200, answer)
            finally:
                server.join()
                listener.close()

    def test_no_response_within_ten_seconds(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(5)
        try:
            got = self.request("http://127.0.0.1:%d/slow" % listener.getsockname()[1])
            self.assertEqual(got["rc"], -1)
        finally:
            listener.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
