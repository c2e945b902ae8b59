// Hex text helpers shared by the pool protocols.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes `len` bytes from pairs of hex digits. True when all `len` bytes
// were decoded; text beyond them is ignored. Bytes decoded before a failure
// stay written.
bool hex2bin(uint8_t *out, const char *hex, size_t len);

// The byte whose two digits start at `index` (case-insensitive). Bad digits
// are logged and count as -1; the result is masked to 0..255.
int extract_byte_from_hex(const char *hex, size_t index);
