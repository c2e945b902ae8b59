// Thread records, the small queue that hands a pool to its stratum thread,
// and the naming every long-running thread does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct thread_queue {
    std::deque<void *> entries;
    bool frozen = false;
    std::mutex mutex;
    std::condition_variable cond;
};

struct thread_record {
    int id = 0;
    std::thread thread;
    std::unique_ptr<thread_queue> queue;
};

std::unique_ptr<thread_queue> tq_new();
// Appends unless frozen (then the entry is discarded and false returned).
bool tq_push(thread_queue *tq, void *data);
// Waits once (until the deadline, when given) if empty; null when still empty.
void *tq_pop(thread_queue *tq, std::optional<std::chrono::steady_clock::time_point> deadline);
void tq_freeze(thread_queue *tq);
void tq_thaw(thread_queue *tq);

// Starts `entry(arg)` on a new thread held in record->thread; 0 or -1.
int thr_info_create(thread_record *record, void (*entry)(void *), void *arg);

// Sets the calling thread's name to "rv@<name>", cut to the 15 characters
// the kernel keeps.
void RenameThread(const char *name);

// Names the calling thread "%.10s_%d" of role and number, logs
// "%s on pid %ld" with the kernel thread id at notice level and returns the name.
std::string name_thread(const char *role, int number);
