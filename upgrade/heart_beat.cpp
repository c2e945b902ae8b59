// The heart-beat threads: one per board, each telling its PIC every ten
// seconds that the host is alive (the PIC powers the board down when the
// beats stop). They run until main stops them at the end of the run.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/log.h"
#include "core/thread.h"
#include "upgrade/heart_beat.h"
#include "upgrade/pic.h"
#include "upgrade/timings.h"

namespace
{

std::mutex beat_lock;
std::condition_variable beat_stop_changed;
bool beat_stop = false;

void heart_beat_main(int index, int handle)
{
    name_thread("heart_beat", index);
    const int pic = handle & 0xFF;
    bool answering = true; // the last beat's answer; said once when it changes
    std::unique_lock<std::mutex> lock(beat_lock);
    while (!beat_stop) {
        lock.unlock();
        const bool answered = heart_beat_PIC16F1704(pic) == 1;
        // A silent controller stops counting the beats and will power the
        // board down: the operator must hear it once, not every beat.
        if (answering && !answered)
            applog(LOG_LEVEL_ERR, "PIC of chain %d does not answer its heart beat", index);
        else if (!answering && answered)
            applog(LOG_LEVEL_NOTICE, "PIC of chain %d answers its heart beat again", index);
        answering = answered;
        lock.lock();
        beat_stop_changed.wait_for(lock, upgrade_timing::HEART_BEAT_PERIOD,
                                   [] { return beat_stop; });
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
