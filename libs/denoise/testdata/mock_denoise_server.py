#!/usr/bin/env python3
"""A mock remote denoise server for the client's tests.

Usage: mock_denoise_server.py MODE SHA256 TILE. It listens on an ephemeral
port of 127.0.0.1, prints the port and serves until stdin closes. A request
whose token starts with a mode's name and "-" is served in that mode
instead. Modes:
  run    answers greetings and runs; every answer sample is the number of
         connections accepted so far
  echo   refuses every request with its header line as the error
  long   answers with a header line of 5000 characters
  big    answers a run with a size of 2n + 4097 bytes and no payload
  short  answers a run with a payload that inflates to 2n - 2 bytes
  float  answers a run with "tile": TILE.0
  nobytes answers a run without "bytes"
  gate   holds every run answer until four runs have arrived and a line
         "release" comes on standard input
  near   answers runs as run does, every sample 1/128 higher
  wrong  answers runs as run does, every sample 1/64 higher (a wrong tile
         for a client that expects run's answer within 1%)
"""
import json
import socket
import struct
import sys
import threading
import zlib

default_mode, sha, tile = sys.argv[1], sys.argv[2], int(sys.argv[3])
MODES = {"run", "echo", "long", "big", "short", "float", "nobytes", "gate", "near", "wrong"}
OFFSETS = {"near": 1 / 128, "wrong": 1 / 64}
n = 12 * tile * tile
connections = 0
lock = threading.Lock()
arrived = threading.Semaphore(0)
runs = 0


def deflate(data):
    c = zlib.compressobj(1, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def half_planes(value, count):
    code = struct.unpack("<H", struct.pack("<e", value))[0]
    return bytes([code & 0xFF]) * count + bytes([code >> 8]) * count


def send(conn, header, payload=b""):
    conn.sendall(json.dumps(header, separators=(",", ":")).encode() + b"\n" + payload)


def serve(conn, number):
    global runs
    reader = conn.makefile("rb")
    while True:
        line = reader.readline()
        if not line:
            return
        header = json.loads(line)
        asked = str(header.get("token", "")).split("-")[0]
        mode = asked if asked in MODES else default_mode
        if header.get("op") == "run":
            reader.read(header["bytes"])
        if mode == "echo":
            send(conn, {"ok": False, "error": line.decode().rstrip("\n")})
            continue
        if mode == "long":
            conn.sendall(b"{" + b" " * 5000 + b"}\n")
            continue
        if header.get("op") == "hello":
            send(conn, {"ok": True, "device": line.decode().rstrip("\n"),
                        "model": {"id": "m", "version": "1", "sha256": sha.upper()}, "tile": tile})
            continue
        if mode == "big":
            send(conn, {"ok": True, "tile": tile, "bytes": 2 * n + 4097})
        elif mode == "short":
            payload = deflate(b"\0" * (2 * n - 2))
            send(conn, {"ok": True, "tile": tile, "bytes": len(payload)}, payload)
        elif mode == "float":
            send(conn, {"ok": True, "tile": float(tile), "bytes": 0})
        elif mode == "nobytes":
            send(conn, {"ok": True, "tile": tile})
        else:
            if mode == "gate":
                with lock:
                    runs += 1
                arrived.acquire()
            payload = deflate(half_planes(number + OFFSETS.get(mode, 0.0), n))
            send(conn, {"ok": True, "tile": tile, "bytes": len(payload)}, payload)


def accept(server):
    global connections
    while True:
        conn, _ = server.accept()
        with lock:
            connections += 1
            number = connections
        threading.Thread(target=serve, args=(conn, number), daemon=True).start()


server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(16)
print(server.getsockname()[1], flush=True)
threading.Thread(target=accept, args=(server,), daemon=True).start()
for line in sys.stdin:
    if line.strip() == "release":
        for _ in range(4):
            arrived.release()
