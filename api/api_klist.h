// The k-list: a pool of reusable items, allocated in batches and moved
// between the list that owns them and the stores that borrow them. The API
// keeps its print buffers in one ("StrBufs"), so a steady stream of
// requests allocates no new buffers: a buffer keeps its grown size when it
// goes back to the list.
//
// Only the operations the API uses are here. Misuse and allocation failures
// print a message on standard output and the operation goes on, as the rest
// of the list code expects; nothing here takes a lock (one thread only).
#pragma once

#include <cstdio>
#include <memory>
#include <new>
#include <vector>

// Where a k-list operation was called from, for its messages.
struct k_caller {
    const char *file = __builtin_FILE();
    const char *function = __builtin_FUNCTION();
    int line = __builtin_LINE();
};

template <typename T> struct k_item {
    const char *name = nullptr; // the name of the list it was made for
    k_item *prev = nullptr;
    k_item *next = nullptr; // towards the tail
    T data{};
};

template <typename T> struct k_list {
    const char *name = nullptr;
    bool store_only = false;
    k_item<T> *head = nullptr;
    k_item<T> *tail = nullptr; // kept only with do_tail
    int total = 0;             // items allocated so far
    int count = 0;             // items now in the list
    int add_count = 0;         // every add and every allocation batch
    int allocate = 0;          // items per batch
    int limit = 0;             // upper bound of total; 0 = none
    bool do_tail = false;
    std::vector<std::unique_ptr<k_item<T>[]>> item_memory; // freed with the list
};

template <typename T>
void k_alloc_items(k_list<T> &list, const k_caller where = k_caller{})
{
    if (list.store_only) {
        printf("List %s store can't %s() - from %s %s() line %d\n", list.name, "k_alloc_items",
               where.file, where.function, where.line);
        return;
    }
    int batch = list.allocate;
    if (list.limit > 0) {
        if (list.total >= list.limit)
            return;
        if (list.total + batch > list.limit)
            batch = list.limit - list.total;
    }
    std::unique_ptr<k_item<T>[]> block(new (std::nothrow) k_item<T>[static_cast<size_t>(batch)]);
    if (!block) {
        printf("List %s failed to calloc %d new items - total was %d, limit was %d\n", list.name,
               batch, list.total, list.limit);
        return;
    }
    k_item<T> *items = block.get();
    try {
        list.item_memory.push_back(std::move(block));
    } catch (const std::bad_alloc &) {
        printf("List %s item_memory failed to realloc count=%d\n", list.name,
               static_cast<int>(list.item_memory.size()));
        return;
    }
    for (int i = 0; i < batch; i++) {
        items[i].name = list.name;
        items[i].prev = i > 0 ? &items[i - 1] : nullptr;
        items[i].next = i + 1 < batch ? &items[i + 1] : nullptr;
    }
    // A batch only ever goes into an empty list.
    list.head = &items[0];
    if (list.do_tail)
        list.tail = &items[batch - 1];
    list.total += batch;
    list.count = batch;
    list.add_count = batch;
}

// A new list with its first batch, or null (with a message) when the
// arguments are invalid.
template <typename T>
std::unique_ptr<k_list<T>> k_new_list(const char *name, int allocate, int limit, bool do_tail,
                                      const k_caller where = k_caller{})
{
    if (allocate <= 0) {
        printf("Invalid new list %s with allocate %d must be > 0\n", name, allocate);
        return nullptr;
    }
    if (limit < 0) {
        printf("Invalid new list %s with limit %d must be >= 0\n", name, limit);
        return nullptr;
    }
    std::unique_ptr<k_list<T>> list(new (std::nothrow) k_list<T>);
    if (!list) {
        printf("Failed to calloc list %s\n", name);
        return nullptr;
    }
    list->name = name;
    list->allocate = allocate;
    list->limit = limit;
    list->do_tail = do_tail;
    k_alloc_items(*list, where);
    return list;
}

// Takes the first item; an empty list gets a new batch first. Null when
// there is still none (the limit is reached).
template <typename T>
k_item<T> *k_unlink_head(k_list<T> &list, const k_caller where = k_caller{})
{
    if (!list.head && !list.store_only)
        k_alloc_items(list, where);
    k_item<T> *item = list.head;
    if (!item)
        return nullptr;
    list.head = item->next;
    if (list.head)
        list.head->prev = nullptr;
    else if (list.do_tail)
        list.tail = nullptr;
    item->prev = item->next = nullptr;
    list.count--;
    return item;
}

// The same, with the item's data set back to its start value.
template <typename T>
k_item<T> *k_unlink_head_zero(k_list<T> &list,
                              const k_caller where = k_caller{})
{
    k_item<T> *item = k_unlink_head(list, where);
    if (item)
        item->data = T{};
    return item;
}

// Puts an item first. An item made for another list is named in a message
// and still put back, so that its memory is not lost.
template <typename T>
void k_add_head(k_list<T> &list, k_item<T> *item,
                const k_caller where = k_caller{})
{
    if (item->name != list.name)
        printf("List %s can't %s() a %s item - from %s %s() line %d\n", list.name, "_k_add_head",
               item->name ? item->name : "(null)", where.file, where.function,
               where.line);
    item->prev = nullptr;
    item->next = list.head;
    if (list.head)
        list.head->prev = item;
    else if (list.do_tail)
        list.tail = item;
    list.head = item;
    list.count++;
    list.add_count++;
}
