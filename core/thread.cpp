// Thread records, the small queue that hands a pool to its stratum thread, and
// the naming of long-running threads.
#include "core/thread.h"

#include <cstdio>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/log.h"

// Passes untyped pointers between threads through a mutex-guarded queue, and starts and names
// threads. Pushing wakes one waiter, and popping takes the oldest entry; the queue never frees
// what the pointers refer to. Freezing refuses new entries but leaves queued ones to be popped,
// until a thaw.
std::unique_ptr<thread_queue> tq_new()
{
    return std::make_unique<thread_queue>();
}

bool tq_push(thread_queue *tq, void *data)
{
    bool stored;
    {
        std::lock_guard<std::mutex> lock(tq->mutex);
        stored = !tq->frozen;
        if (stored)
            tq->entries.push_back(data);
    }
    tq->cond.notify_one();
    return stored;
}

// The single wait has no loop, so a time-out, a freeze, a thaw or a spurious wake-up can all
// return null; callers must not read null as a time-out alone.
void *tq_pop(thread_queue *tq, std::optional<std::chrono::steady_clock::time_point> deadline)
{
    std::unique_lock<std::mutex> lock(tq->mutex);
    if (tq->entries.empty()) {
        if (deadline)
            tq->cond.wait_until(lock, *deadline);
        else
            tq->cond.wait(lock);
    }
    if (tq->entries.empty())
        return nullptr;
    void *data = tq->entries.front();
    tq->entries.pop_front();
    return data;
}

void tq_freeze(thread_queue *tq)
{
    std::lock_guard<std::mutex> lock(tq->mutex);
    tq->frozen = true;
    tq->cond.notify_one();
}

void tq_thaw(thread_queue *tq)
{
    std::lock_guard<std::mutex> lock(tq->mutex);
    tq->frozen = false;
    tq->cond.notify_one();
}

// record->thread must not hold a joinable thread, because assigning over one terminates the
// program.
int thr_info_create(thread_record *record, void (*entry)(void *), void *arg)
{
    try {
        record->thread = std::thread(entry, arg);
    } catch (const std::system_error &) {
        return -1;
    }
    return 0;
}

void RenameThread(const char *name)
{
    // Room for 15 characters and the terminator, so "rv@" leaves 12 for the name.
    char buf[16];
    snprintf(buf, sizeof buf, "rv@%s", name);
    prctl(PR_SET_NAME, buf, 0, 0, 0);
}

std::string name_thread(const char *role, int number)
{
    char name[32];
    snprintf(name, sizeof name, "%.10s_%d", role, number);
    applog(LOG_LEVEL_NOTICE, "%s on pid %ld", name, static_cast<long>(syscall(SYS_gettid)));
    // The kernel keeps 15 characters, so a ten-character role with number 12345 loses its last
    // digit there but not in the returned string.
    prctl(PR_SET_NAME, name, 0, 0, 0);
    return name;
}
