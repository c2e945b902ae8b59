// A growable ring buffer of fixed-size elements with producer and consumer
// references and blocking push and pop. One producer and one consumer run in
// parallel: producers serialise on the push lock, consumers on the pop lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct pipe_t;
// Producer and consumer handles are the pipe itself; making one only counts
// a reference.
using pipe_producer_t = pipe_t;
using pipe_consumer_t = pipe_t;

// limit 0: unbounded. Null when elem_size is 0 or memory runs out.
pipe_t *pipe_new(size_t elem_size, size_t limit);
pipe_producer_t *pipe_producer_new(pipe_t *p);
pipe_consumer_t *pipe_consumer_new(pipe_t *p);
void pipe_producer_free(pipe_producer_t *p);
void pipe_consumer_free(pipe_consumer_t *p);
// Drops the pipe handle's own producer and consumer references.
void pipe_free(pipe_t *p);

void pipe_push(pipe_producer_t *p, const void *src, size_t count);
void __pipe_push(pipe_producer_t *p, const void *src, size_t bytes);
// Blocks until count elements were copied or no producer is left; returns
// the number of elements copied.
size_t pipe_pop(pipe_consumer_t *p, void *dst, size_t count);
// Blocks until at least one element is present (or no producer is left);
// copies up to count.
size_t pipe_pop_eager(pipe_consumer_t *p, void *dst, size_t count);
// Never waits: copies up to count elements that are stored now.
size_t pipe_try_pop(pipe_consumer_t *p, void *dst, size_t count);
void pipe_reserve(pipe_t *p, size_t count);
size_t pipe_elem_size(pipe_t *p);

// Observers for diagnostics: the storage in bytes (gap element included), the
// maximum payload in bytes (SIZE_MAX when unbounded; fixed at creation) and
// the number of elements stored. Storage and count are snapshots taken
// under both locks.
size_t pipe_storage_size(pipe_t *p);
size_t pipe_max_capacity(pipe_t *p);
size_t pipe_elem_count(pipe_t *p);
