// Turns through the speed steps. The links of all chains share one speed
// register: while one chain probes or switches, every other chain must keep
// quiet, and the chains may only talk again once all of them run at the
// same speed. One lock and one condition guard the turn and the counts.
#include <condition_variable>
#include <mutex>
#include <vector>

#include "upgrade/upgrade.h"

namespace
{

std::mutex gate_lock;
std::condition_variable gate_changed;
std::vector<bool> dropped;
int turn = 0;     // the chain whose speed steps may run
int switched = 0; // chains past their speed steps (or dropped)
int rebooted = 0; // chains that sent their final reboot (or dropped)
int chain_total = 0;

// Moves the turn past chains that will never take it; gate_lock held.
void skip_dropped()
{
    while (turn < chain_total && dropped[static_cast<size_t>(turn)])
        ++turn;
}

} // namespace

void speed_gate_init(int chains)
{
    std::lock_guard<std::mutex> lock(gate_lock);
    chain_total = chains;
    dropped.assign(static_cast<size_t>(chains), false);
    turn = switched = rebooted = 0;
}

void speed_gate_enter(int index)
{
    std::unique_lock<std::mutex> lock(gate_lock);
    gate_changed.wait(lock, [index] { return turn == index; });
}

void speed_gate_leave(int index)
{
    std::lock_guard<std::mutex> lock(gate_lock);
    if (turn == index) {
        ++turn;
        skip_dropped();
    }
    ++switched;
    gate_changed.notify_all();
}

void speed_gate_wait_all_switched()
{
    std::unique_lock<std::mutex> lock(gate_lock);
    gate_changed.wait(lock, [] { return switched >= chain_total; });
}

void speed_gate_wait_all_rebooted()
{
    std::unique_lock<std::mutex> lock(gate_lock);
    ++rebooted;
    gate_changed.notify_all();
    gate_changed.wait(lock, [] { return rebooted >= chain_total; });
}

void speed_gate_drop(int index)
{
    std::lock_guard<std::mutex> lock(gate_lock);
    if (index < 0 || index >= chain_total || dropped[static_cast<size_t>(index)])
        return;
    dropped[static_cast<size_t>(index)] = true;
    ++switched;
    ++rebooted;
    skip_dropped();
    gate_changed.notify_all();
}
