"""Brokers that misbehave, for the publishing tests: just enough AMQP 0-9-1
and STOMP 1.2 on loopback to take a collector's publishes, and then to lie
about them or to flood the connection, as a broken or hostile peer can.
Each remembers the bodies it confirmed, and when."""

import socket
import struct
import threading
import time

FRAME_END = b"\xce"
HEARTBEAT = struct.pack(">BHI", 8, 0, 0) + FRAME_END
HUGE_TAG = 1 << 63


def _shortstr(s):
    b = s.encode()
    return struct.pack(">B", len(b)) + b


def _longstr(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack(">I", len(b)) + b


class _Server:
    """A loopback listener that serves each connection in a thread of its
    own until stop."""

    def __init__(self, mode, flood_seconds):
        self.mode = mode
        self.flood_seconds = flood_seconds
        self.lies = 0
        self.flood_until = None  # set by the first connection that floods
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.confirmed = {}  # body -> time of its first confirmation
        self.connections = 0
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                self.conns.append(conn)
            threading.Thread(target=self._serve_safely, args=(conn,), daemon=True).start()

    def _serve_safely(self, conn):
        try:
            self.serve(conn)
        except (OSError, ConnectionError, EOFError, struct.error):
            pass
        finally:
            conn.close()

    def flood(self, writer, chunk):
        """Sends `chunk` without a pause, in a thread, until `flood_seconds`
        after the first connection that floods."""
        with self.lock:
            if self.flood_until is None:
                self.flood_until = time.monotonic() + self.flood_seconds
            until = self.flood_until
        threading.Thread(target=_flood, args=(writer, until, chunk, self.stopping), daemon=True).start()

    def lied(self):
        with self.lock:
            self.lies += 1

    def confirm(self, body):
        with self.lock:
            self.confirmed.setdefault(body, time.monotonic())

    def stop(self):
        self.stopping.set()
        self.sock.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


class _Reader:
    def __init__(self, conn):
        self.conn, self.buf = conn, b""

    def exactly(self, n):
        while len(self.buf) < n:
            chunk = self.conn.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def until(self, sep):
        while sep not in self.buf:
            chunk = self.conn.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, _, self.buf = self.buf.partition(sep)
        return out


class _Writer:
    """Whole frames from several threads, never interleaved."""

    def __init__(self, conn):
        self.conn, self.lock = conn, threading.Lock()

    def send(self, data):
        with self.lock:
            self.conn.sendall(data)


def _flood(writer, until, chunk, stopping):
    try:
        while time.monotonic() < until and not stopping.is_set():
            writer.send(chunk)
    except OSError:
        pass  # the peer went: nothing left to flood


class FakeAMQP(_Server):
    """An AMQP broker in one of these modes:
    "honest": acks every publish, one tag at a time;
    "ack-multiple-beyond" / "nack-multiple-beyond": after a channel's first
    publish, settles everything up to tag 2^63 with `multiple` set, and then
    nothing more;
    "ack-unknown-single": after a channel's first publish, acks tag 2^63
    alone, and then nothing more;
    "heartbeat-flood": acks honestly while sending heartbeats without a
    pause for `flood_seconds` from the first connection."""

    def __init__(self, mode, flood_seconds=15.0):
        super().__init__(mode, flood_seconds)

    def url(self):
        return f"amqp://guest:guest@127.0.0.1:{self.port}/"

    @staticmethod
    def _method(channel, cls, mth, args=b""):
        payload = struct.pack(">HH", cls, mth) + args
        return struct.pack(">BHI", 1, channel, len(payload)) + payload + FRAME_END

    def _frame(self, r):
        kind, channel, size = struct.unpack(">BHI", r.exactly(7))
        payload = r.exactly(size)
        if r.exactly(1) != FRAME_END:
            raise EOFError
        return kind, channel, payload

    def serve(self, conn):
        r, w = _Reader(conn), _Writer(conn)
        if r.exactly(8) != b"AMQP\x00\x00\x09\x01":
            return
        w.send(self._method(0, 10, 10, b"\x00\x09" + struct.pack(">I", 0) + _longstr("PLAIN") + _longstr("en_US")))
        self._frame(r)  # start-ok
        w.send(self._method(0, 10, 30, struct.pack(">HIH", 2047, 131072, 10)))
        self._frame(r)  # tune-ok
        self._frame(r)  # open
        w.send(self._method(0, 10, 41, _shortstr("")))
        if self.mode == "heartbeat-flood":
            self.flood(w, HEARTBEAT * 8192)
        tags, lied, pending = {}, set(), {}
        while True:
            kind, channel, payload = self._frame(r)
            if kind == 8:
                continue
            if kind == 2:  # content header
                body_size = struct.unpack(">Q", payload[4:12])[0]
                pending[channel][1] = body_size
                if body_size == 0:
                    self._published(w, channel, tags, lied, pending)
                continue
            if kind == 3:
                pending[channel][0] += payload
                if len(pending[channel][0]) >= pending[channel][1]:
                    self._published(w, channel, tags, lied, pending)
                continue
            cls, mth = struct.unpack(">HH", payload[:4])
            if (cls, mth) == (20, 10):
                tags[channel] = 0
                w.send(self._method(channel, 20, 11, _longstr("")))
            elif (cls, mth) == (85, 10):
                w.send(self._method(channel, 85, 11))
            elif (cls, mth) == (60, 40):
                pending[channel] = [b"", None]
            elif (cls, mth) == (20, 40):
                w.send(self._method(channel, 20, 41))
            elif (cls, mth) == (10, 50):
                w.send(self._method(0, 10, 51))
                return

    def _published(self, w, channel, tags, lied, pending):
        body = pending.pop(channel)[0]
        tags[channel] += 1
        tag = tags[channel]
        if self.mode in ("honest", "heartbeat-flood"):
            w.send(self._method(channel, 60, 80, struct.pack(">QB", tag, 0)))
            self.confirm(body)
            return
        if channel in lied:
            return
        lied.add(channel)
        self.lied()
        if self.mode == "ack-multiple-beyond":
            w.send(self._method(channel, 60, 80, struct.pack(">QB", HUGE_TAG, 1)))
        elif self.mode == "nack-multiple-beyond":
            w.send(self._method(channel, 60, 120, struct.pack(">QB", HUGE_TAG, 1)))
        elif self.mode == "ack-unknown-single":
            w.send(self._method(channel, 60, 80, struct.pack(">QB", HUGE_TAG, 0)))


class FakeSTOMP(_Server):
    """A STOMP broker in one of these modes:
    "honest": a RECEIPT for every SEND;
    "receipt-unknown": after the first SEND, a RECEIPT for an id never
    asked for, and then nothing more;
    "heartbeat-flood": receipts honestly while sending heart-beat line feeds
    without a pause for `flood_seconds` from the first connection."""

    def __init__(self, mode, flood_seconds=15.0):
        super().__init__(mode, flood_seconds)

    def url(self):
        return f"127.0.0.1:{self.port}"

    @staticmethod
    def _parse(raw):
        head, _, body = raw.partition(b"\n\n")
        lines = head.decode().split("\n")
        headers = {}
        for l in lines[1:]:
            k, _, v = l.partition(":")
            headers.setdefault(k, v)
        return lines[0], headers, body

    def _read(self, r):
        # Line feeds between frames are heart-beats.
        while True:
            while r.buf[:1] in (b"\n", b"\r"):
                r.buf = r.buf[1:]
            if r.buf:
                break
            chunk = r.conn.recv(65536)
            if not chunk:
                raise EOFError
            r.buf += chunk
        head = r.until(b"\n\n")
        command, headers, _ = self._parse(head + b"\n\n")
        if "content-length" in headers:
            body = r.exactly(int(headers["content-length"]))
            r.exactly(1)  # the NUL
        else:
            body = r.until(b"\0")
        return command, headers, body

    def serve(self, conn):
        r, w = _Reader(conn), _Writer(conn)
        command, _, _ = self._read(r)
        if command not in ("CONNECT", "STOMP"):
            return
        w.send(b"CONNECTED\nversion:1.2\nheart-beat:0,0\n\n\0\n")
        if self.mode == "heartbeat-flood":
            self.flood(w, b"\n" * 65536)
        lied = False
        while True:
            command, headers, body = self._read(r)
            if command == "DISCONNECT":
                if "receipt" in headers:
                    w.send(f"RECEIPT\nreceipt-id:{headers['receipt']}\n\n\0\n".encode())
                return
            if command != "SEND":
                continue
            if self.mode in ("honest", "heartbeat-flood"):
                w.send(f"RECEIPT\nreceipt-id:{headers.get('receipt', '')}\n\n\0\n".encode())
                self.confirm(body)
            elif not lied:
                lied = True
                self.lied()
                w.send(b"RECEIPT\nreceipt-id:never-asked-for\n\n\0\n")
