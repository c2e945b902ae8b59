// Hex text to bytes and back, for the pool protocols.
#include "pool/hex.h"

#include <cstring>

#include "core/log.h"

namespace {

// Converts hex digit pairs to byte values, either a whole run into a caller's buffer or one byte
// picked from a text. Both functions go through this digit lookup, whose -1 marks a bad character:
// hex2bin stops there and reports failure, while extract_byte_from_hex logs it and still returns a
// value.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool hex2bin(uint8_t *out, const char *hex, size_t len)
{
    // A null text counts as success only when no bytes are wanted.
    if (!hex)
        return len == 0;
    for (size_t i = 0; i < len; i++) {
        const char *pair = hex + 2 * i;
        // The first character is tested before the second is read, so decoding does not run past
        // the terminator.
        if (pair[0] == '\0')
            return false; // the text ended before `len` bytes
        if (pair[1] == '\0') {
            applog(LOG_LEVEL_ERR, "hex2bin str truncated");
            return false;
        }
        int high = hex_digit(pair[0]);
        int low = hex_digit(pair[1]);
        if (high < 0 || low < 0) {
            const char text[3] = {pair[0], pair[1], '\0'};
            applog(LOG_LEVEL_ERR, "hex2bin failed on '%s'", text);
            return false;
        }
        // For the pair "a7" this gives 10 << 4 | 7 = 167.
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

int extract_byte_from_hex(const char *hex, size_t index)
{
    if (!hex)
        hex = "";
    size_t length = strlen(hex);
    if (length % 2 != 0)
        applog(LOG_LEVEL_ERR, "Provided hex %s is not valid!", hex);

    int digits[2];
    for (int k = 0; k < 2; k++) {
        // A position past the end of the text reads as an invalid character
        // rather than as memory behind it.
        char c = index + k < length ? hex[index + k] : '\0';
        digits[k] = hex_digit(c);
        if (digits[k] < 0) {
            applog(LOG_LEVEL_ERR, "Hex character %d is not valid!", c);
            applog(LOG_LEVEL_ERR,
                   "The provided character %c is invalid and was not rejected in preliminary hex "
                   "checks!",
                   c);
        }
    }
    int sum = digits[0] * 16 + digits[1];
    if (sum >= 256)
        applog(LOG_LEVEL_ERR, "The provided hex %s at index %d is not a valid byte!", hex,
               static_cast<int>(index));
    // A bad digit can make the sum negative. For "g0" it is -16, and the mask turns that into 240.
    return sum & 0xFF;
}
