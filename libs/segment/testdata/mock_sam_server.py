#!/usr/bin/env python3
"""A mock segmentation model server for the client's and the worker's tests.

Usage: mock_sam_server.py LOG. It listens on an ephemeral port of 127.0.0.1,
prints the port and serves until stdin closes. Every request is appended to
LOG as one JSON line: {"header": the header text, "bytes": payload length,
"connection": number of the connection}.

Answers, by operation:
  Prepare  {"Ok": null}; {"Err": "no image"} when the connection holds none
  Clicks   a 288 x 288 grid: 4.0 within 0.125 of the first click, else -4.0;
           {"Err": "no image"} when no picture was sent on the connection
  Text     by the prompt: "err" {"Err": "the server says no"}; "short" 82,943
           numbers; "huge" a frame announcing 4,194,305 bytes; "inf" a grid
           with one 1e39; "garbage" a frame that is not JSON; "null"
           {"Ok": null}; "close" closes the connection; else the grid of a
           click at the centre
"""
import json
import socket
import struct
import sys
import threading

SIDE = 288
log_path = sys.argv[1]
lock = threading.Lock()
connections = 0


def grid(x, y):
    cells = []
    for r in range(SIDE):
        fy = (r + 0.5) / SIDE
        for c in range(SIDE):
            fx = (c + 0.5) / SIDE
            inside = abs(fx - x) <= 0.125 and abs(fy - y) <= 0.125
            cells.append(4.0 if inside else -4.0)
    return cells


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(conn):
    head = read_exact(conn, 4)
    if head is None:
        return None
    return read_exact(conn, struct.unpack(">I", head)[0])


def send(conn, body):
    if not isinstance(body, bytes):
        body = json.dumps(body, separators=(",", ":")).encode()
    conn.sendall(struct.pack(">I", len(body)) + body)


def answer(op, held):
    if op == "Prepare":
        return {"Ok": None} if held else {"Err": "no image"}
    if "Clicks" in op:
        if not held:
            return {"Err": "no image"}
        x, y, _ = op["Clicks"][0]
        return {"Ok": grid(x, y)}
    text = op["Text"]
    if text == "err":
        return {"Err": "the server says no"}
    if text == "short":
        return {"Ok": [0.0] * (SIDE * SIDE - 1)}
    if text == "inf":
        return b'{"Ok":[1e39' + b",0.0" * (SIDE * SIDE - 1) + b"]}"
    if text == "garbage":
        return b"not json"
    if text == "null":
        return {"Ok": None}
    return {"Ok": grid(0.5, 0.5)}


def serve(conn, number):
    held = False
    while True:
        header = read_frame(conn)
        payload = read_frame(conn) if header is not None else None
        if payload is None:
            conn.close()
            return
        request = json.loads(header)
        with lock:
            with open(log_path, "a") as log:
                log.write(json.dumps({"header": header.decode(), "bytes": len(payload), "connection": number}) + "\n")
        op = request["operation"]
        if request["width"] > 0 and not request["temporary"]:
            held = True
        if isinstance(op, dict) and op.get("Text") == "huge":
            conn.sendall(struct.pack(">I", 4194305))
            continue
        if isinstance(op, dict) and op.get("Text") == "close":
            conn.close()
            return
        send(conn, answer(op, held or request["width"] > 0))


def main():
    global connections
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)

    def accept():
        global connections
        while True:
            conn, _ = listener.accept()
            with lock:
                connections += 1
                number = connections
            threading.Thread(target=serve, args=(conn, number), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
