#!/usr/bin/env python3
"""A loopback tunnel relay for the device agent's tunnel tests.

Usage: fake_relay.py LOGFILE -- prints "http PORT control PORT public PORT ready"
on standard error once all three listen. Every event is appended to LOGFILE as
one JSON line.

- HTTP: POST /acquire?mode=http (any path, in fact) logs
  {"acquire": {"method", "path", "headers": [[name, value], ...]}} and answers
  the scripted acquire reply, by default 200 with a reply that sends the
  client to the control listener and names "127.0.0.1:{public port}" as its
  public address. Scripting (POST, JSON bodies):
    /script/acquire {"status": N, "body": text}   (body may hold {control}
                                                  and {public} placeholders)
    /script/register {"reply": text, "close": bool}  the answer to REGISTER
    /script/data {"reply": text, "close": bool}      the answer to DATA
                  ("reply" is written raw; "" with close false means silence)
    /script/ids [id, ...]     the ids the next public connections get
    /control/send {"text": text, "latin1": bool}   writes text on the registered
                                   control connection (UTF-8, or one byte per
                                   character with latin1)
    /control/close                 closes the registered control connection
- Control listener: reads the first line of each connection and logs
  {"line": text}. "REGISTER ..." gets the register answer and the connection
  becomes the control connection; "DATA TOKEN ID" gets the data answer and,
  when a public connection waits for ID, is spliced with it both ways.
- Public listener: each connection gets a fresh id (s1, s2, ... unless
  scripted), "OPEN {id}\\n" goes out on the control connection, and the
  connection waits up to 20 s for its DATA connection. Splices honour
  half-close: the end of one side shuts down writing on the other.
"""
import http.server
import json
import socket
import sys
import threading

LOG = sys.argv[1]
lock = threading.Lock()
state = threading.Condition(lock)
scripts = {
    "acquire": None,
    "register": {"reply": "OK\n", "close": False},
    "data": {"reply": "OK\n", "close": False},
}
ids = []
next_id = [0]
control = [None]
waiting = {}  # stream id -> the public socket waiting for its DATA connection
data_conns = {}  # stream id -> the DATA socket that came for it, and what followed its line
held = []  # connections kept open without an answer


def log(entry):
    with open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


def pump(src, dst):
    try:
        while True:
            chunk = src.recv(65536)
            if not chunk:
                break
            dst.sendall(chunk)
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def splice(a, b, rest=b""):
    for s in (a, b):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if rest:
        a.sendall(rest)
    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join()
    a.close()
    b.close()


def read_line(conn):
    data = b""
    while b"\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return data, b""
        data += chunk
    line, rest = data.split(b"\n", 1)
    return line + b"\n", rest


def answer(conn, script):
    if script["reply"]:
        conn.sendall(script["reply"].encode("latin-1") if isinstance(script["reply"], str) else script["reply"])
    if script.get("close"):
        conn.shutdown(socket.SHUT_RDWR)
        conn.close()
        return False
    return True


def on_control(conn):
    line, rest = read_line(conn)
    text = line.decode("utf-8", "replace")
    with lock:
        log({"line": text})
        register = scripts["register"]
        data = scripts["data"]
    words = text.split()
    if words and words[0] == "REGISTER":
        # Stored before the answer: the tunnel may send a public client in
        # as soon as it has read "OK".
        with lock:
            control[0] = conn
        if not answer(conn, register):
            with lock:
                if control[0] is conn:
                    control[0] = None
        return
    if len(words) == 3 and words[0] == "DATA":
        keep = answer(conn, data)
        with state:
            if keep and not data["reply"]:
                held.append(conn)  # silent: the connection just stays open
                return
            # A closed connection fails its stream at once.
            data_conns[words[2]] = (conn, rest) if keep else None
            state.notify_all()
        return
    conn.close()


def on_public(conn):
    with state:
        if ids:
            sid = ids.pop(0)
        else:
            next_id[0] += 1
            sid = "s%d" % next_id[0]
        ctl = control[0]
    if ctl is None:
        conn.close()
        return
    try:
        ctl.sendall(("OPEN %s\n" % sid).encode())
    except OSError:
        conn.close()
        return
    with state:
        ok = state.wait_for(lambda: sid in data_conns, 20)
        other = data_conns.pop(sid, None)
    with lock:
        log({"public": sid, "joined": bool(ok)})
    if other is None:
        conn.close()
        return
    splice(conn, other[0], other[1])


def accept_loop(listener, handler):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


def listen():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


control_listener = listen()
public_listener = listen()
CONTROL_PORT = control_listener.getsockname()[1]
PUBLIC_PORT = public_listener.getsockname()[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        path = self.path
        if path.startswith("/script/"):
            what = path[len("/script/"):]
            with state:
                if what == "ids":
                    ids.extend(json.loads(body))
                else:
                    scripts[what] = json.loads(body)
            return self.reply(200, b"")
        if path == "/control/send":
            with lock:
                ctl = control[0]
            if ctl is not None:
                sent = json.loads(body)
                # "latin1": each character is one byte, for bytes that are not UTF-8.
                ctl.sendall(sent["text"].encode("latin-1" if sent.get("latin1") else "utf-8"))
            return self.reply(200 if ctl is not None else 409, b"")
        if path == "/control/close":
            with lock:
                ctl, control[0] = control[0], None
            if ctl is not None:
                ctl.shutdown(socket.SHUT_RDWR)
                ctl.close()
            return self.reply(200, b"")
        with lock:
            log({"acquire": {"method": self.command, "path": path, "headers": [[k, v] for k, v in self.headers.items()],
                             "body": body}})
            scripted = scripts["acquire"]
        if scripted is None:
            scripted = {"status": 200, "body": json.dumps({
                "token": "tok-1", "hostname": "127.0.0.1", "control_port": CONTROL_PORT,
                "url": "127.0.0.1:%d" % PUBLIC_PORT})}
        text = scripted["body"].replace("{control}", str(CONTROL_PORT)).replace("{public}", str(PUBLIC_PORT))
        return self.reply(scripted["status"], text.encode())

    do_GET = do_PUT = do_POST

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=accept_loop, args=(control_listener, on_control), daemon=True).start()
threading.Thread(target=accept_loop, args=(public_listener, on_public), daemon=True).start()
print("http %d control %d public %d ready" % (server.server_address[1], CONTROL_PORT, PUBLIC_PORT),
      file=sys.stderr, flush=True)
server.serve_forever()
