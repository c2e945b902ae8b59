"""vBlake, the pool's own independent check of vbk shares: 64-byte header in,
24-byte digest out (a BLAKE2b relative with its own IV, round constants,
16 rounds, rotations and a folded output)."""

MASK = (1 << 64) - 1

IV = [
    0x4BBF42C1F006AD9D, 0x5D11A8C3B5AEB12E, 0xA64AB78DC2774652, 0xC67595724658F253,
    0xB8864E79CB891E56, 0x12ED593E29FB41A1, 0xB1DA3AB63C60BAA8, 0x6D20E50C1F954DED,
]

C = [
    0xA51B6A89D489E800, 0xD35B2E0E0B723800, 0xA47B39A2AE9F9000, 0x0C0EFA33E77E6488,
    0x4F452FEC309911EB, 0x3CFCC66F74E1022C, 0x4606AD364DC879DD, 0xBBA055B53D47C800,
    0x531655D90C59EB1B, 0xD1A00BA6DAE5B800, 0x2FE452DA9632463E, 0x98A7B5496226F800,
    0xBAFCD004F92CA000, 0x64A39957839525E7, 0xD859E6F081AAE000, 0x63D980597B560E6B,
]

_SIGMA10 = [
    [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15],
    [14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3],
    [11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4],
    [7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8],
    [9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13],
    [2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9],
    [12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11],
    [13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10],
    [6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5],
    [10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0],
]
SIGMA = _SIGMA10 + _SIGMA10[:6]

_STEPS = [(0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
          (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14)]


def _rotr(x, n):
    return ((x >> n) | (x << (64 - n))) & MASK


def vblake(header):
    """The 24-byte digest of a 64-byte header."""
    if len(header) != 64:
        raise ValueError("vBlake takes 64 bytes")
    m = [int.from_bytes(header[8 * i:8 * i + 8], "little") for i in range(8)] + [0] * 8
    h = list(IV)
    h[0] ^= 0x01010018
    v = h[:] + IV[:]
    v[12] ^= 64
    v[14] ^= MASK
    for r in range(16):
        s = SIGMA[r]
        for k, (a, b, c, d) in enumerate(_STEPS):
            i, j = s[2 * k], s[2 * k + 1]
            v[a] = (v[a] + v[b] + (m[j] ^ C[j])) & MASK
            v[d] = _rotr(v[d] ^ v[a], 60)
            v[c] = (v[c] + v[d]) & MASK
            v[b] = _rotr(v[b] ^ v[c], 43)
            v[a] = (v[a] + v[b] + (m[i] ^ C[i])) & MASK
            v[d] = _rotr(v[d] ^ v[a], 5)
            v[c] = (v[c] + v[d]) & MASK
            v[b] = _rotr(v[b] ^ v[c], 18)
            v[d] ^= MASK
    for i in range(8):
        h[i] ^= v[i] ^ v[i + 8]
    out = [h[0] ^ h[3] ^ h[6], h[1] ^ h[4] ^ h[7], h[2] ^ h[5]]
    return b"".join(w.to_bytes(8, "little") for w in out)


def leading_zero_bits(digest):
    """Leading zero bits of the first 8 bytes (0..64)."""
    value = int.from_bytes(digest[:8], "big")
    return 64 - value.bit_length()


def target_bits(difficulty):
    """The smallest p with 2**p >= difficulty, 0..64 (difficulty <= 1: 0)."""
    p = 0
    while p < 64 and (1 << p) < difficulty:
        p += 1
    return p
