#!/usr/bin/env python3
"""Independent model of SipHash-c-d (Aumasson & Bernstein), used to derive the SipHash-1-3
vectors of engine/io/siphash_test.cpp. Checked first against the SipHash-2-4 vector published
with the algorithm (key 00..0f, message 00..0e -> 0xa129ca6149be45e5).

Usage: python3 tests/tools/siphash13.py   (prints the vectors as C++ table rows)
"""

M = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & M


def sipround(v):
    v0, v1, v2, v3 = v
    v0 = (v0 + v1) & M; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
    v2 = (v2 + v3) & M; v3 = rotl(v3, 16); v3 ^= v2
    v0 = (v0 + v3) & M; v3 = rotl(v3, 21); v3 ^= v0
    v2 = (v2 + v1) & M; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)
    return [v0, v1, v2, v3]


def siphash(c, d, k0, k1, msg):
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]
    b = len(msg) & 0xFF
    padded = bytes(msg) + bytes((8 - (len(msg) + 1) % 8) % 8) + bytes([b])
    for i in range(0, len(padded), 8):
        m = int.from_bytes(padded[i:i + 8], "little")
        v[3] ^= m
        for _ in range(c):
            v = sipround(v)
        v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(d):
        v = sipround(v)
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def main():
    key = bytes(range(16))
    k0 = int.from_bytes(key[:8], "little")
    k1 = int.from_bytes(key[8:], "little")
    assert siphash(2, 4, k0, k1, bytes(range(15))) == 0xA129CA6149BE45E5
    # First SipHash-1-3 vector of the reference set (key 00..0f, empty message).
    assert siphash(1, 3, k0, k1, b"") == 0xABAC0158050FC4DC
    cases = [(k0, k1, b""), (0, 0, b""), (0, 0, b"\xff"), (0, 0, b"test.db\xff"), (0, 0, b"./test.db\xff"),
             (k0, k1, bytes(range(7))), (k0, k1, bytes(range(8))), (k0, k1, bytes(range(15))),
             (k0, k1, bytes(range(64)))]
    for a, b, m in cases:
        print('{0x%016xull, 0x%016xull, "%s", 0x%016xull},' % (a, b, m.hex(), siphash(1, 3, a, b, m)))


if __name__ == "__main__":
    main()
