// The repeat check of the reply path: each chip's two latest distinct
// nonces, so a chip that reports the same result again is not paid twice.
#include <cstring>

#include "backend/repeat_nonce.h"
#include "backend/runtime.h"
#include "core/log.h"

namespace {

// The first 32-bit word of a nonce as the log line shows it (a shorter
// nonce fills the low bytes).
uint32_t first_word(const uint8_t *nonce, size_t size)
{
    uint32_t word = 0;
    std::memcpy(&word, nonce, size < sizeof word ? size : sizeof word);
    return word;
}

} // namespace

int platform_check_repeat_nonce(backend_runtime *rt, uint32_t chip, const uint8_t *nonce)
{
    const size_t size = rt->nonce_size > 0 ? static_cast<size_t>(rt->nonce_size) : 0;
    const size_t offset = static_cast<size_t>(chip) * 2 * size;
    // A chip the runtime has no history slots for cannot be checked.
    if (size == 0 || chip >= static_cast<uint32_t>(rt->chip_num) || offset + 2 * size > rt->last_nonces.size())
        return 0;
    uint8_t *newest = rt->last_nonces.data() + offset;
    uint8_t *older = newest + size;
    if (std::memcmp(nonce, newest, size) == 0 || std::memcmp(nonce, older, size) == 0) {
        applog(LOG_LEVEL_WARNING, "chain %d asic %d repeat nonce %x %x %x\n", rt->device_id, static_cast<int>(chip),
               first_word(nonce, size), first_word(newest, size), first_word(older, size));
        return 4;
    }
    std::memcpy(older, newest, size);
    std::memcpy(newest, nonce, size);
    return 0;
}
