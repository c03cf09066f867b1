// quor/internal/stop_gate.h - the protocol of detail::StopGate (quor/watcher.h),
// which keeps a watcher's stop from another thread apart from its release
// (not installed).
#pragma once

#include <sched.h>

#include <atomic>

#include "quor/watcher.h"

namespace quor::detail {

inline constexpr u32 GATE_OPEN = u32{1} << 31;

// Lets stops in: the watch they end is in place.
inline void OpenGate(StopGate* gate) { std::atomic_ref<u32>(gate->state).store(GATE_OPEN, std::memory_order_release); }

// True when the gate is open, and then the caller may use the descriptor until
// LeaveStop; false when the watcher is closed or being released.
inline bool EnterStop(StopGate* gate) {
    const std::atomic_ref<u32> state(gate->state);
    u32 seen = state.load(std::memory_order_acquire);
    do {
        if ((seen & GATE_OPEN) == 0) return false;
    } while (!state.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_acquire));
    return true;
}

inline void LeaveStop(StopGate* gate) { std::atomic_ref<u32>(gate->state).fetch_sub(1, std::memory_order_release); }

// Keeps new stops out and waits for those running, which take one system call
// each; afterwards the descriptor is the releaser's alone.
inline void ShutGate(StopGate* gate) {
    const std::atomic_ref<u32> state(gate->state);
    state.fetch_and(~GATE_OPEN, std::memory_order_acq_rel);
    while ((state.load(std::memory_order_acquire) & ~GATE_OPEN) != 0) sched_yield();
}

}  // namespace quor::detail
