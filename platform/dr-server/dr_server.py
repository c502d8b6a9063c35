#!/usr/bin/env python3
"""A stand-in for a distributed-rendering render server, for kelodr_check.

    dr_server.py [--port N] [--behaviour NAME] [--log FILE] [--seconds S]

Listens on 127.0.0.1 at port N (0, the default, picks a free port and prints
"port N" on standard output), accepts one connection, answers the status
request as the behaviour says and ends when the client closes or after S
seconds (default 8). With --log, every frame received is written there as one
JSON object a line.

Frames: a 32-byte header of little-endian 32-bit words (start tag 0x63270900,
time, protocol 291, sequence, param, type, payload length, 0), the payload and
the end tag 0x63270901. The status request is an application message (type
1002) whose 28-byte head is [request id, 4112, arg1, arg2, arg3, 0, flag];
the reply carries the same request id and command and 52 bytes of data
[0, status, processors, core version, client a, b, c, d, 20 bytes of text]
and optionally a revision text.

Behaviours: ready, busy, error, status3, exact52, revision, revision_control, revision_nonul,
short, split, garbage, othercmd, hostname, noreply, close, truncated, absurd,
badend, trickle, noendtag (the whole reply but its end tag, then the close),
many (2000 replies), otherid and broadcast (a reply to another request id, or
a status broadcast to every client, before the reply).
"""
import argparse
import json
import socket
import struct
import sys
import time

START_TAG = 0x63270900
END_TAG = 0x63270901
PROTOCOL = 291
APP_MESSAGE = 1002
HOSTNAME_REQUEST = 1008
HOSTNAME_REPLY = 1009
SERVER_STATUS = 4112
VERSION = 0x00035004  # prints as 3.50.04


class FrameReader:
    """Cuts frames out of received bytes."""

    def __init__(self):
        self.buffer = b""

    def feed(self, data):
        self.buffer += data
        frames = []
        while len(self.buffer) >= 32:
            start, when, protocol, sequence, param, kind, length, _ = struct.unpack_from("<8I", self.buffer)
            if start != START_TAG:
                self.buffer = self.buffer[1:]
                continue
            if len(self.buffer) < length + 36:
                break
            (end,) = struct.unpack_from("<I", self.buffer, 32 + length)
            payload = self.buffer[32:32 + length]
            self.buffer = self.buffer[length + 36:]
            if end != END_TAG:
                continue
            frames.append({"time": when, "protocol": protocol, "sequence": sequence, "param": param,
                           "type": kind, "length": length, "payload": payload})
        return frames


def frame(kind, payload, sequence, param=0, end=END_TAG, length=None):
    if length is None:
        length = len(payload)
    head = struct.pack("<8I", START_TAG, int(time.time()) & 0xFFFFFFFF, PROTOCOL, sequence, param, kind, length, 0)
    return head + payload + struct.pack("<I", end)


def app_message(request_id, command, data=b"", sequence=5000, flag=0):
    return frame(APP_MESSAGE, struct.pack("<7I", request_id, command, 0, 0, 0, 0, flag) + data, sequence)


def status_data(status, processors=16, client=(0, 0, 0, 0), revision=None):
    text = ("%u.%u.%u.%u" % client).encode().ljust(20, b"\0")
    data = struct.pack("<8I", 0, status, processors, VERSION, *client) + text
    if revision is not None:
        data += revision
    return data


def reply_bytes(behaviour, request_id):
    if behaviour == "busy":
        return app_message(request_id, SERVER_STATUS, status_data(2, 8, (192, 168, 5, 77)))
    if behaviour == "error":
        return app_message(request_id, SERVER_STATUS, status_data(0, 4))
    if behaviour == "status3":
        return app_message(request_id, SERVER_STATUS, status_data(3, 12))
    if behaviour == "revision":
        return app_message(request_id, SERVER_STATUS, status_data(1, 16, revision=b"r1234 test build\0junk"))
    if behaviour == "revision_control":
        return app_message(request_id, SERVER_STATUS, status_data(1, 16, revision=b"r9\x1b[31m red\nStatus:error\r\x07\x7f\xc3\xa9\0"))
    if behaviour == "revision_nonul":
        return app_message(request_id, SERVER_STATUS, status_data(1, 16, revision=b"r77 no end"))
    if behaviour == "short":
        return app_message(request_id, SERVER_STATUS, status_data(1)[:40])
    return app_message(request_id, SERVER_STATUS, status_data(1))  # ready, exact52 and the rest


def serve(conn, behaviour, deadline, log):
    reader = FrameReader()
    conn.settimeout(0.1)
    answered = False
    while time.time() < deadline:
        try:
            data = conn.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            return
        if not data:
            return
        for f in reader.feed(data):
            record = dict(f)
            payload = record.pop("payload")
            if f["type"] == APP_MESSAGE and len(payload) >= 28:
                record["head"] = list(struct.unpack_from("<7I", payload))
            log.append(record)
            if answered or f["type"] != APP_MESSAGE or len(payload) < 28:
                continue
            request_id, command = struct.unpack_from("<2I", payload)
            if command != SERVER_STATUS:
                continue
            answered = True
            act(conn, behaviour, request_id)
            if behaviour in ("truncated", "absurd", "badend", "noendtag"):
                return


def act(conn, behaviour, request_id):
    reply = reply_bytes(behaviour, request_id)
    if behaviour == "noreply":
        return
    if behaviour == "split":
        for part in (reply[:10], reply[10:50], reply[50:]):
            conn.sendall(part)
            time.sleep(0.05)
    elif behaviour == "trickle":
        for i in range(len(reply)):
            conn.sendall(reply[i:i + 1])
            time.sleep(0.002)
    elif behaviour == "garbage":
        conn.sendall(b"\x01\x02\x03\xff\x00" + reply)
    elif behaviour == "othercmd":
        conn.sendall(app_message(request_id, SERVER_STATUS + 1, status_data(2)))
        time.sleep(0.3)
        conn.sendall(reply)
    elif behaviour == "noendtag":
        conn.sendall(reply[:-4])
        time.sleep(0.1)
    elif behaviour == "many":
        conn.sendall(reply * 2000)
    elif behaviour in ("otherid", "broadcast"):
        if behaviour == "otherid":
            conn.sendall(app_message(request_id + 2, SERVER_STATUS, status_data(2, 8, (10, 1, 2, 3))))
        else:
            conn.sendall(app_message(0, SERVER_STATUS, status_data(0, 2), flag=2))
        time.sleep(0.3)
        conn.sendall(reply)
    elif behaviour == "hostname":
        conn.sendall(frame(HOSTNAME_REPLY, b"render01\0\0", 4999))
        conn.sendall(reply)
    elif behaviour == "truncated":
        conn.sendall(reply[:40])
        time.sleep(0.1)
    elif behaviour == "absurd":
        conn.sendall(frame(APP_MESSAGE, b"x" * 64, 5000, length=0xFFFFFF00)[:96])
        time.sleep(0.3)
    elif behaviour == "badend":
        conn.sendall(frame(APP_MESSAGE, reply[32:-4], 5000, end=0x12345678))
        time.sleep(0.1)
    else:
        conn.sendall(reply)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--behaviour", default="ready")
    parser.add_argument("--log")
    parser.add_argument("--seconds", type=float, default=8.0)
    args = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(4)
    print("port %d" % listener.getsockname()[1], flush=True)
    deadline = time.time() + args.seconds
    listener.settimeout(max(0.1, deadline - time.time()))
    log = []
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        conn = None
    if conn is not None:
        with conn:
            if args.behaviour != "close":
                serve(conn, args.behaviour, deadline, log)
    listener.close()
    if args.log:
        with open(args.log, "w") as out:
            for record in log:
                out.write(json.dumps(record) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
