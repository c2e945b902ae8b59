// The pipe: a growable ring buffer of fixed-size elements with producer and
// consumer references, blocking push and pop, and the resizing rules.
#include "common/general/dependences/pipe/pipe.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

// The ring keeps one element-sized gap in front of the first stored element,
// so that begin == end can only mean "full" and the empty ring still has a
// well-defined read position (one element after begin).
//
// Bounded pipes: the maximum capacity is elem_size x (limit + 1), at least 32
// elements, rounded up to a power of two, so it need not be a whole number of
// elements and may equal the 32-element storage a new pipe starts with. Two
// rules keep a bounded pipe sound:
//  - a push stores whole elements only and stops at the largest whole number
//    of elements within the maximum capacity (max_payload); a full pipe is one
//    with less than one element of room below that;
//  - storage is always sized in whole elements plus the gap, and a pipe whose
//    max_payload is no more than the 32-element minimum (which a resize never
//    grows past) gets max_payload plus the gap at creation, so a full payload
//    fits without ever writing over the gap.
struct pipe_t {
    size_t elem_size = 0;
    size_t min_cap = 0;     // bytes
    size_t max_cap = 0;     // bytes; SIZE_MAX when unbounded
    size_t max_payload = 0; // max_cap rounded down to whole elements
    // Replaced only with both locks held.
    std::vector<uint8_t> storage;
    // Byte offsets into storage. Each side moves its own offset under its own
    // lock and reads the other side's without it: the release store publishes
    // the bytes copied in (end) or frees the bytes copied out (begin).
    std::atomic<size_t> begin{0};
    std::atomic<size_t> end{0};
    // Changed only with both locks held, so either lock suffices to read.
    uint32_t producer_refs = 1;
    uint32_t consumer_refs = 1;
    std::mutex pop_lock;
    std::mutex push_lock;
    std::condition_variable just_pushed; // consumers wait with pop_lock
    std::condition_variable just_popped; // producers wait with push_lock
};

namespace {

constexpr size_t min_elems = 32;
// Pipes of at least this many bytes keep their exact maximum capacity.
constexpr size_t pow2_cap_limit = size_t{1} << 31;
// reserve asks for this many bytes when given 0 elements.
constexpr size_t reserve_default_bytes = 32;

size_t mul_sat(size_t a, size_t b)
{
    size_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<size_t>::max() : r;
}

size_t add_sat(size_t a, size_t b)
{
    size_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<size_t>::max() : r;
}

// Stored bytes (gap excluded). The caller holds at least one lock, which keeps
// the storage in place.
size_t payload_of(const pipe_t *p)
{
    size_t size = p->storage.size();
    if (size == 0)
        return 0;
    size_t b = p->begin.load(std::memory_order_acquire);
    size_t e = p->end.load(std::memory_order_acquire);
    size_t used = b < e ? e - b : e + size - b;
    return used - p->elem_size;
}

size_t storage_cap(const pipe_t *p)
{
    return p->storage.empty() ? 0 : p->storage.size() - p->elem_size;
}

void ring_read(const std::vector<uint8_t> &ring, size_t from, uint8_t *dst, size_t n)
{
    size_t first = std::min(n, ring.size() - from);
    std::memcpy(dst, ring.data() + from, first);
    if (n > first)
        std::memcpy(dst + first, ring.data(), n - first);
}

void ring_write(std::vector<uint8_t> &ring, size_t at, const uint8_t *src, size_t n)
{
    size_t first = std::min(n, ring.size() - at);
    std::memcpy(ring.data() + at, src, first);
    if (n > first)
        std::memcpy(ring.data(), src + first, n - first);
}

// Moves the ring into storage for s bytes of payload plus the gap. Both locks
// are held. Requests at or below the minimum capacity are ignored: that is
// what stops the shrinking.
void resize(pipe_t *p, size_t s)
{
    const size_t elem = p->elem_size;
    s = std::min(s, p->max_cap);
    s -= s % elem;
    if (s <= p->min_cap || p->storage.empty())
        return;
    size_t used = payload_of(p) + elem;
    if (s + elem < used || s > std::numeric_limits<size_t>::max() - elem)
        return;
    std::vector<uint8_t> fresh;
    try {
        fresh.resize(s + elem);
    } catch (const std::bad_alloc &) {
        return; // keep the old storage; a push then waits for room
    }
    ring_read(p->storage, p->begin.load(std::memory_order_relaxed), fresh.data(), used);
    p->storage.swap(fresh);
    p->begin.store(0, std::memory_order_relaxed);
    p->end.store(used % p->storage.size(), std::memory_order_relaxed);
}

// Push lock held: makes room for `bytes` more when the storage is too small.
void grow_for(pipe_t *p, size_t bytes)
{
    std::lock_guard pop(p->pop_lock);
    size_t want = add_sat(payload_of(p), bytes);
    if (storage_cap(p) >= want)
        return;
    size_t g = want / p->elem_size;
    size_t elems = g >= (std::numeric_limits<size_t>::max() >> 1) ? g + 1 : std::bit_ceil(g + 1);
    resize(p, mul_sat(p->elem_size, elems));
}

// Wakes the other side. Taking its lock once after our update means a waiter
// either saw the update before sleeping or is already asleep and gets the
// signal: without it a signal sent between its test and its wait is lost.
void wake(std::mutex &their_lock, std::condition_variable &cond, bool one)
{
    { std::lock_guard sync(their_lock); }
    if (one)
        cond.notify_one();
    else
        cond.notify_all();
}

// One pass of a pop: waits (when asked) until something is stored or no
// producer is left, copies up to r bytes and shrinks the storage when three
// quarters of it are free. Returns the bytes copied.
size_t pop_pass(pipe_t *p, uint8_t *dst, size_t r, bool wait)
{
    const size_t elem = p->elem_size;
    size_t n;
    bool try_shrink;
    {
        std::unique_lock pop(p->pop_lock);
        while (wait && payload_of(p) == 0 && p->producer_refs > 0)
            p->just_pushed.wait(pop);
        size_t payload = payload_of(p);
        n = std::min(payload, r);
        n -= n % elem;
        if (n == 0)
            return 0;
        size_t size = p->storage.size();
        size_t b = p->begin.load(std::memory_order_relaxed);
        ring_read(p->storage, (b + elem) % size, dst, n);
        p->begin.store((b + n) % size, std::memory_order_release);
        size_t cap = size - elem;
        // A halving that would not get above the minimum changes nothing, so
        // do not take the push lock for it.
        try_shrink = cap / 4 >= payload - n && cap / 2 > p->min_cap;
    }
    if (try_shrink) {
        std::lock_guard push(p->push_lock);
        std::lock_guard pop(p->pop_lock);
        size_t cap = storage_cap(p);
        if (cap / 4 >= payload_of(p))
            resize(p, cap / 2);
    }
    wake(p->push_lock, p->just_popped, n == elem);
    return n;
}

size_t pop_bytes(pipe_t *p, void *dst, size_t count, bool wait, bool all)
{
    if (!p || !dst || count == 0)
        return 0;
    auto *to = static_cast<uint8_t *>(dst);
    size_t want = mul_sat(count, p->elem_size);
    size_t copied = 0;
    do {
        size_t n = pop_pass(p, to + copied, want - copied, wait);
        if (n == 0)
            break;
        copied += n;
    } while (all && copied < want);
    return copied / p->elem_size;
}

enum class drop { producer, consumer, both };

void drop_refs(pipe_t *p, drop which)
{
    if (!p)
        return;
    bool last;
    {
        std::lock_guard push(p->push_lock);
        std::lock_guard pop(p->pop_lock);
        if (which != drop::consumer && p->producer_refs > 0) {
            if (--p->producer_refs == 0)
                p->just_pushed.notify_all(); // waiting consumers return
        }
        if (which != drop::producer && p->consumer_refs > 0) {
            if (--p->consumer_refs == 0) {
                p->just_popped.notify_all(); // waiting producers return
                // Nothing can be read any more and later pushes are dropped.
                std::vector<uint8_t>().swap(p->storage);
                p->begin.store(0, std::memory_order_relaxed);
                p->end.store(0, std::memory_order_relaxed);
            }
        }
        last = p->producer_refs == 0 && p->consumer_refs == 0;
    }
    if (last)
        std::unique_ptr<pipe_t> gone(p);
}

} // namespace

pipe_t *pipe_new(size_t elem_size, size_t limit)
{
    if (elem_size == 0 || elem_size > std::numeric_limits<size_t>::max() / (4 * min_elems))
        return nullptr;
    try {
        auto p = std::make_unique<pipe_t>();
        p->elem_size = elem_size;
        p->min_cap = min_elems * elem_size;
        if (limit == 0) {
            p->max_cap = std::numeric_limits<size_t>::max();
        } else {
            size_t m = std::max(mul_sat(elem_size, add_sat(limit, 1)), p->min_cap);
            p->max_cap = m < pow2_cap_limit ? std::bit_ceil(m) : m;
        }
        p->max_payload = p->max_cap - p->max_cap % elem_size;
        size_t payload = p->max_payload <= p->min_cap ? p->max_payload : p->min_cap - elem_size;
        p->storage.resize(payload + elem_size);
        p->begin.store(0, std::memory_order_relaxed);
        p->end.store(elem_size, std::memory_order_relaxed);
        return p.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

pipe_producer_t *pipe_producer_new(pipe_t *p)
{
    if (!p)
        return nullptr;
    std::lock_guard push(p->push_lock);
    std::lock_guard pop(p->pop_lock);
    p->producer_refs++;
    return p;
}

pipe_consumer_t *pipe_consumer_new(pipe_t *p)
{
    if (!p)
        return nullptr;
    std::lock_guard push(p->push_lock);
    std::lock_guard pop(p->pop_lock);
    p->consumer_refs++;
    return p;
}

void pipe_producer_free(pipe_producer_t *p)
{
    drop_refs(p, drop::producer);
}

void pipe_consumer_free(pipe_consumer_t *p)
{
    drop_refs(p, drop::consumer);
}

void pipe_free(pipe_t *p)
{
    drop_refs(p, drop::both);
}

void pipe_push(pipe_producer_t *p, const void *src, size_t count)
{
    if (!p)
        return;
    __pipe_push(p, src, mul_sat(count, p->elem_size));
}

void __pipe_push(pipe_producer_t *p, const void *src, size_t bytes)
{
    if (!p || !src)
        return;
    const size_t elem = p->elem_size;
    // Only whole elements are stored: a trailing part would misalign every
    // later element.
    bytes -= bytes % elem;
    auto *from = static_cast<const uint8_t *>(src);
    while (bytes > 0) {
        size_t n;
        {
            std::unique_lock push(p->push_lock);
            for (;;) {
                if (p->consumer_refs == 0)
                    return; // nobody will read it: drop the rest
                size_t payload = payload_of(p);
                if (payload < p->max_payload) {
                    if (storage_cap(p) < add_sat(payload, bytes))
                        grow_for(p, bytes);
                    payload = payload_of(p);
                    n = std::min({bytes, p->max_payload - payload, storage_cap(p) - payload});
                    n -= n % elem;
                    if (n > 0)
                        break;
                }
                p->just_popped.wait(push);
            }
            size_t e = p->end.load(std::memory_order_relaxed);
            ring_write(p->storage, e, from, n);
            p->end.store((e + n) % p->storage.size(), std::memory_order_release);
        }
        wake(p->pop_lock, p->just_pushed, n == elem);
        from += n;
        bytes -= n;
    }
}

size_t pipe_pop(pipe_consumer_t *p, void *dst, size_t count)
{
    return pop_bytes(p, dst, count, true, true);
}

size_t pipe_pop_eager(pipe_consumer_t *p, void *dst, size_t count)
{
    return pop_bytes(p, dst, count, true, false);
}

size_t pipe_try_pop(pipe_consumer_t *p, void *dst, size_t count)
{
    return pop_bytes(p, dst, count, false, true);
}

void pipe_reserve(pipe_t *p, size_t count)
{
    if (!p)
        return;
    std::lock_guard push(p->push_lock);
    std::lock_guard pop(p->pop_lock);
    if (p->consumer_refs == 0)
        return;
    size_t s = mul_sat(count, p->elem_size);
    if (s == 0)
        s = reserve_default_bytes;
    if (payload_of(p) < s)
        resize(p, s);
}

size_t pipe_elem_size(pipe_t *p)
{
    return p ? p->elem_size : 0;
}

size_t pipe_storage_size(pipe_t *p)
{
    if (!p)
        return 0;
    std::lock_guard push(p->push_lock);
    std::lock_guard pop(p->pop_lock);
    return p->storage.size();
}

size_t pipe_max_capacity(pipe_t *p)
{
    return p ? p->max_cap : 0;
}

size_t pipe_elem_count(pipe_t *p)
{
    if (!p)
        return 0;
    std::lock_guard push(p->push_lock);
    std::lock_guard pop(p->pop_lock);
    return payload_of(p) / p->elem_size;
}
