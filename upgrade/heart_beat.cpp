// The heart-beat threads: one per board, each telling its PIC every ten
// seconds that the host is alive (the PIC powers the board down when the
// beats stop). They run until main stops them at the end of the run.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/thread.h"
#include "upgrade/heart_beat.h"
#include "upgrade/pic.h"

namespace
{

constexpr auto BEAT_PERIOD = std::chrono::seconds(10);

std::mutex beat_lock;
std::condition_variable beat_stop_changed;
bool beat_stop = false;

void heart_beat_main(int index, int handle)
{
    name_thread("heart_beat", index);
    const int pic = handle & 0xFF;
    std::unique_lock<std::mutex> lock(beat_lock);
    while (!beat_stop) {
        lock.unlock();
        heart_beat_PIC16F1704(pic);
        lock.lock();
        beat_stop_changed.wait_for(lock, BEAT_PERIOD, [] { return beat_stop; });
    }
}

} // namespace

bool heart_beat_start(std::thread *thread, int index, int handle)
{
    try {
        *thread = std::thread(heart_beat_main, index, handle);
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

void heart_beat_stop_all()
{
    std::lock_guard<std::mutex> lock(beat_lock);
    beat_stop = true;
    beat_stop_changed.notify_all();
}
