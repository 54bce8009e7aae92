#!/usr/bin/env python3
"""A loopback HTTP server and CONNECT proxy for the device agent's client tests.

Usage: fake_http.py LOGFILE [CERT KEY] -- prints "server PORT proxy PORT ready" on
standard error once both listen; with CERT and KEY the server speaks HTTPS.
Every request the server or the proxy sees is appended to LOGFILE as one JSON line.
Paths under /device-agent/ answer with the status and body in LOGFILE.next
({"status": N, "body": text}), except the agent's two exchanges:
- GET /device-agent/requests?waitSeconds=N takes the next scripted poll reply
  ({"status", "body", "delay" seconds before answering, "drop" the connection
  without an answer, "raw" text written as it is in place of an answer, the
  connection then closed}); with none scripted it waits up to N seconds for one
  and then answers that the device is enabled and nothing is waiting.
- POST /device-agent/requests/ID/response answers with the scripted
  respond reply (200 unless set; "delay", "drop" and "raw" too).
POST /script/polls (a JSON array of poll replies) appends to the poll
script; POST /script/respond (one reply) sets the respond reply.
"""
import http.server
import json
import socket
import sys
import threading
import time

LOG = sys.argv[1]
lock = threading.Lock()
script = threading.Condition()
polls = []
respond = {"status": 200}
IDLE_POLL = json.dumps({"device": {"enabled": True}})


def log(entry):
    with lock:
        with open(LOG, "a") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        entry = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()), "body": body}
        log(entry)
        path = self.path
        if path == "/script/polls":
            with script:
                polls.extend(json.loads(body))
                script.notify_all()
            return self.reply(200, b"")
        if path == "/script/respond":
            global respond
            respond = json.loads(body)
            return self.reply(200, b"")
        if self.command == "GET" and path.startswith("/device-agent/requests?"):
            return self.poll(int(path.split("waitSeconds=")[1]))
        if self.command == "POST" and path.startswith("/device-agent/requests/") and path.endswith("/response"):
            return self.scripted(respond)
        # The device API's paths answer what the test put in LOGFILE.next.
        if "/device-agent/" in path:
            try:
                with open(LOG + ".next") as f:
                    scripted = json.load(f)
            except OSError:
                scripted = {"status": 500, "body": ""}
            return self.reply(scripted["status"], scripted["body"].encode())
        if path.startswith("/status/"):
            return self.reply(int(path.split("/")[2]), b"status body")
        if path.startswith("/stalled/"):
            # A head, then a body that never comes.
            self.send_response(int(path.split("/")[2]))
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.flush()
            time.sleep(30)
            return self.drop()
        if path.startswith("/announced/"):
            # A head announcing a body of the given length; only its start follows.
            self.send_response(200)
            self.send_header("Content-Length", path.split("/")[2])
            self.end_headers()
            self.wfile.write(b"x" * 1024)
            self.wfile.flush()
            time.sleep(30)
            return self.drop()
        if path == "/big":
            return self.reply(200, b"x" * (2 << 20))
        if path == "/slow":
            time.sleep(5)
            return self.reply(200, b"late")
        if path == "/drop":
            return self.drop()
        if path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/echo")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        return self.reply(200, json.dumps(entry).encode())

    def poll(self, wait):
        deadline = time.monotonic() + wait
        with script:
            while not polls and time.monotonic() < deadline:
                script.wait(deadline - time.monotonic())
            entry = polls.pop(0) if polls else {"status": 200, "body": IDLE_POLL}
        return self.scripted(entry)

    def scripted(self, entry):
        time.sleep(entry.get("delay", 0))
        if entry.get("drop"):
            return self.drop()
        if "raw" in entry:
            self.wfile.write(entry["raw"].encode("latin-1"))
            return self.drop()
        return self.reply(entry.get("status", 200), entry.get("body", "").encode())

    def drop(self):
        self.close_connection = True
        self.wfile.flush()
        self.connection.shutdown(socket.SHUT_RDWR)

    def reply(self, status, body):
        self.send_response(status)
        if status in (204, 304):
            # No body may follow these: a client that reuses the connection
            # would read one as the start of the next reply.
            self.end_headers()
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = handle_any


def proxy(listener):
    while True:
        conn, _ = listener.accept()
        data = b""
        while b"\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        log({"proxy": data.split(b"\r\n")[0].decode("latin-1")})
        conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
        conn.close()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) > 3:
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
threading.Thread(target=proxy, args=(listener,), daemon=True).start()
print("server %d proxy %d ready" % (server.server_address[1], listener.getsockname()[1]), file=sys.stderr, flush=True)
server.serve_forever()
