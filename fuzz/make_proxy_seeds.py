#!/usr/bin/env python3
"""Writes the seed inputs of the proxy fuzz targets into fuzz/corpus/<target>/.

An input is read by support.h's Input: numbers from the back (the big end is
the last byte), byte strings from the front. `Seed` builds one by recording
the values in the order the target reads them.
"""
import pathlib
import shutil

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"


class Seed:
    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order the target reads them

    def number(self, value, width):
        """A number read with `width` bytes (as many as its range needs)."""
        self.back += value.to_bytes(width, "big")
        return self

    def data(self, data):
        self.front += data
        return self

    def pieces(self, stream, sizes=()):
        """`stream` in pieces of `sizes`, the rest in one last piece."""
        for size in sizes:
            self.number(size, 2).data(stream[:size])
            stream = stream[size:]
        if stream:
            self.number(0, 2).data(stream)
        return self

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def write(target, name, seed):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(seed.bytes())


def socks5_server():
    greeting = b"\x05\x02\x00\x02"
    auth = b"\x01\x04user\x08password"
    name = b"\x05\x01\x00\x03\x0bexample.com\x01\xbb"
    ipv4 = b"\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"
    ipv6 = b"\x05\x01\x00\x04" + bytes(15) + b"\x01\x01\xbb"
    early = b"GET / HTTP/1.1\r\n\r\n"
    cases = {
        "name_accepted": (1, greeting + auth + name + early, ()),
        "name_refused": (0, greeting + auth + name, ()),
        "ipv4_byte_pieces": (1, greeting + auth + ipv4, (1,) * 30),
        "ipv6_split": (1, greeting + auth + ipv6 + early, (3, 5, 7, 11)),
        "no_password_method": (1, b"\x05\x01\x00", ()),
        "wrong_version": (1, b"\x04\x01\x00\x01\x00\x50\x7f\x00\x00\x01", ()),
        "bind_command": (1, greeting + auth + b"\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", ()),
        "unknown_address_type": (1, greeting + auth + b"\x05\x01\x00\x07\x00\x50", ()),
        "invalid_utf8_name": (1, greeting + b"\x01\x02\xff\xfe\x01\xc0" + b"\x05\x01\x00\x03\x03\xe4\xbd\xa0\x00\x50", ()),
    }
    for name_, (accept, stream, sizes) in cases.items():
        seed = Seed().number(accept, 1).pieces(stream, sizes)
        write("socks5_server", name_, seed)


def socks5_client():
    def seed(user, password, host, port, replies, sizes=()):
        s = Seed()
        s.number(len(user), 2).number(len(password), 2).number(len(host), 2).number(port, 2)
        s.data(user).data(password).data(host)
        return s.pieces(replies, sizes)

    ok_v4 = b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50"
    cases = {
        "no_auth": seed(b"", b"", b"example.com", 443, b"\x05\x00" + ok_v4 + b"HTTP/1.1 200 OK\r\n"),
        "password": seed(b"user", b"secret", b"example.com", 443, b"\x05\x02\x01\x00" + ok_v4, (1, 1, 1, 1, 3)),
        "name_reply": seed(b"u", b"p", b"[::1]", 8080, b"\x05\x02\x01\x00\x05\x00\x00\x03\x04host\x00\x50data"),
        "ipv6_reply": seed(b"", b"", b"10.0.0.1", 80, b"\x05\x00\x05\x00\x00\x04" + bytes(16) + b"\x00\x50"),
        "wrong_password": seed(b"user", b"bad", b"example.com", 443, b"\x05\x02\x01\x01"),
        "refused_target": seed(b"", b"", b"example.com", 443, b"\x05\x00\x05\x05\x00\x01" + bytes(6)),
        "gssapi_asked": seed(b"", b"", b"example.com", 443, b"\x05\x01"),
        "not_socks5": seed(b"", b"", b"example.com", 443, b"HTTP/1.1 400 Bad Request\r\n"),
        "long_user": seed(b"u" * 256, b"p", b"example.com", 443, b"\x05\x02"),
        "long_name": seed(b"", b"", b"n" * 300, 1, b"\x05\x00\x05\x00\x00\x01" + bytes(6)),
    }
    for name, s in cases.items():
        write("socks5_client", name, s)


def connect_reader():
    cases = {
        "established": (b"HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x01", ()),
        "established_split": (b"HTTP/1.1 200 OK\r\nProxy-Agent: naive\r\n\r\nrest", (17, 1, 1, 1, 1)),
        "auth_required": (b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", ()),
        "refused": (b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", (5,)),
        "tabs_status": (b"HTTP/1.0\t\t200\tOK\r\n\r\n", ()),
        "long_head": (b"HTTP/1.1 200 OK\r\nX-Fill: " + b"a" * 16400 + b"\r\n\r\n", (16000,)),
        "bare_newlines": (b"HTTP/1.1 200 OK\n\n\r\n\r\n", ()),
    }
    for name, (stream, sizes) in cases.items():
        write("connect_reader", name, Seed().pieces(stream, sizes))


def payload(seed, index, length, least, width):
    """One payload of take_payloads: short ones (up to least + 255) take one
    byte for their length, any others `width` bytes."""
    if length <= least + 255:
        seed.number(0, 1).number(length - least, 1)
    else:
        seed.number(1, 1).number(length - least, width)
    seed.data(bytes((index * 7 + j) % 256 for j in range(min(length, 64))))


# Modes of ss_harness.h.
RAW, CLEAN, FLIPPED, TRUNCATED, REQUEST = range(5)


def ss(target, methods):
    is_2022 = target == "ss_2022"

    def response(method, mode, lengths, extra=(), fault=None, sizes=()):
        s = Seed().number(method, 1).number(mode, 1)
        if is_2022:
            s.number(1700000000, 8)
            if mode == CLEAN:
                kind, value = fault or (0, 0)
                s.number(kind, 1).number(value, 1)
        s.number(len(lengths) - 1, 1)
        for i, length in enumerate(lengths):
            payload(s, i, length, 1, 2)
        for value, width in extra:
            s.number(value, width)
        for size in sizes:
            s.number(size, 2)
        return s

    for method in range(methods):
        write(target, f"clean_{method}", response(method, CLEAN, [5, 300, 1]))
        write(target, f"clean_pieces_{method}", response(method, CLEAN, [40, 2], sizes=(1, 7, 16, 17, 18, 19, 33)))
        write(target, f"flipped_{method}", response(method, FLIPPED, [10, 20], extra=((70, 1), (1, 1))))
        write(target, f"truncated_{method}", response(method, TRUNCATED, [10, 20, 30], extra=((100, 1),)))
        req = Seed().number(method, 1).number(REQUEST, 1).number(11, 2).number(443, 2).data(b"example.com")
        # Lengths up to twice the chunk limit: 2 bytes for AEAD, 3 for 2022.
        width = 3 if is_2022 else 2
        req.number(1, 1)
        payload(req, 0, 20, 0, width)
        payload(req, 1, 0x4000, 0, width)
        write(target, f"request_{method}", req)
        raw = Seed().number(method, 1).number(RAW, 1).pieces(bytes(range(256)) * 2, (16, 18, 30))
        write(target, f"raw_{method}", raw)
    write(target, "large_chunk", response(0, CLEAN, [0x3FFF, 0x3FFF]))
    if is_2022:
        write(target, "wrong_type", response(0, CLEAN, [4], fault=(1, 0)))
        write(target, "wrong_salt", response(1, CLEAN, [4], fault=(2, 3)))


def main():
    for target in ("socks5_server", "socks5_client", "connect_reader", "ss_aead", "ss_2022"):
        shutil.rmtree(CORPUS / target, ignore_errors=True)
    socks5_server()
    socks5_client()
    connect_reader()
    ss("ss_aead", 3)
    ss("ss_2022", 5)


if __name__ == "__main__":
    main()
