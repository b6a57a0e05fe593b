"""A small WebSocket client for the command protocol over the server's
WebSocket switch: the handshake, masked binary frames out, frames in, and
the command protocol's line reading on top. Used by the tests and the
benchmark; it speaks exactly what the browser page speaks."""

import base64
import hashlib
import os
import socket
import struct

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(opcode, payload, masked=True, final=True, rsv=0, mask=None, length=None):
    """One client frame; the optional arguments make faulty ones."""
    head = bytes([(0x80 if final else 0) | (rsv << 4) | opcode])
    n = len(payload) if length is None else length
    bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([bit | n])
    elif n <= 0xFFFF:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    mask = os.urandom(4) if mask is None else mask
    return head + mask + mask_bytes(payload, mask)


def mask_bytes(payload, mask):
    if not payload:
        return b""
    if mask == b"\0\0\0\0":
        return payload
    whole = (mask * (len(payload) // 4 + 1))[: len(payload)]
    return (int.from_bytes(payload, "little") ^ int.from_bytes(whole, "little")).to_bytes(
        len(payload), "little")


class HandshakeError(Exception):
    def __init__(self, status, head):
        super().__init__("handshake answered %s" % status)
        self.status = status
        self.head = head


class VelSocket:
    def __init__(self, host, port, origin=None, path="/Quillon/velp", timeout=60, zero_mask=False):
        """zero_mask: the key 0, which leaves the payload as it is (the
        server unmasks all the same): the benchmark's client then spends
        no time in Python on what a browser does in native code."""
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = ["GET %s HTTP/1.1" % path, "Host: %s:%d" % (host, port), "Upgrade: websocket",
                 "Connection: Upgrade", "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
        if origin is not None:
            lines.append("Origin: " + origin)
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            piece = self.sock.recv(4096)
            if not piece:
                break
            head += piece
        head, _, self.raw = head.partition(b"\r\n\r\n")
        status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else 0
        self.head = head.decode("latin-1")
        if status != 101:
            self.sock.close()
            raise HandshakeError(status, self.head)
        want = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        if "Sec-WebSocket-Accept: " + want not in self.head:
            self.sock.close()
            raise HandshakeError(101, self.head)
        self.data = b""
        self.close_code = None
        self.pongs = []
        self.mask = b"\0\0\0\0" if zero_mask else os.urandom(4)

    # ---- frames
    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, payload, piece=256 * 1024):
        """The protocol bytes as binary messages of at most `piece` bytes."""
        out = []
        for start in range(0, len(payload), piece):
            out.append(frame(2, payload[start:start + piece], mask=self.mask))
        self.sock.sendall(b"".join(out))

    def send_unmasked(self, view):
        """One binary message of `view` (a buffer) without copying it:
        only with the key 0, whose masking leaves the bytes as they are."""
        assert self.mask == b"\0\0\0\0"
        head = frame(2, b"", mask=self.mask, length=len(view))
        sent = self.sock.sendmsg([head, view])
        if sent < len(head) + len(view):
            self.sock.sendall((head + bytes(view))[sent:])

    def _fill(self):
        piece = self.sock.recv(1 << 20)
        if not piece:
            raise EOFError("connection closed")
        self.raw += piece

    def read_frame(self):
        """(opcode, payload) of the next server frame."""
        while len(self.raw) < 2:
            self._fill()
        b0, b1 = self.raw[0], self.raw[1]
        n, at = b1 & 0x7F, 2
        if n == 126:
            while len(self.raw) < 4:
                self._fill()
            n, at = struct.unpack(">H", self.raw[2:4])[0], 4
        elif n == 127:
            while len(self.raw) < 10:
                self._fill()
            n, at = struct.unpack(">Q", self.raw[2:10])[0], 10
        while len(self.raw) < at + n:
            self._fill()
        payload = self.raw[at:at + n]
        self.raw = self.raw[at + n:]
        return b0 & 0x0F, payload

    def pump(self):
        """Takes one frame: data goes to the line buffer. False at a close."""
        opcode, payload = self.read_frame()
        if opcode == 2:
            self.data += payload
        elif opcode == 10:
            self.pongs.append(payload)
        elif opcode == 8:
            self.close_code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005
            return False
        return True

    # ---- the command protocol
    def line(self):
        while b"\n" not in self.data:
            if not self.pump():
                raise EOFError("closed with %s" % self.close_code)
        text, _, self.data = self.data.partition(b"\n")
        return text.decode("utf-8", "replace")

    def reply(self):
        """All lines up to the final one: (ok, final text, other lines)."""
        others = []
        while True:
            text = self.line()
            if text.startswith("OK") or text.startswith("ERR"):
                return text.startswith("OK"), text, others
            others.append(text)

    def command(self, text):
        self.send((text + "\n").encode())
        return self.reply()

    def greeting(self):
        return self.reply()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def encode_name(name):
    """A name as the protocol carries it: printable ASCII as it is, other
    characters as %XX (up to U+00FF) or %uXXXX."""
    out = []
    for ch in name:
        code = ord(ch)
        if 0x21 <= code <= 0x7E and ch != "%":
            out.append(ch)
        elif code <= 0xFF:
            out.append("%%%02X" % code)
        else:
            out.append("%%u%04X" % code)
    return "".join(out)
