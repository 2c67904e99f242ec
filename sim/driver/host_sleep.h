// The host's sleeps in real timing: a write lasting its bus frame, a read waiting for answers and
// the frame after them. Each is a promise about when the call returns, so these sleeps land on
// their deadline instead of where the host's timers happen to wake the thread.
#ifndef USBBRIDGE_SIM_DRIVER_HOST_SLEEP_H
#define USBBRIDGE_SIM_DRIVER_HOST_SLEEP_H

#include <condition_variable>
#include <mutex>

#include "chip/host_link.h"

// Returns once the steady clock has reached `deadline`.
void sleepUntil(HostTime deadline);

// Waits on `cv`, releasing `lock` meanwhile, until notified or until `deadline`; returns with
// `lock` held. A notification ends the wait early (as may a spurious wake-up); without one it
// returns at the deadline, never before.
void waitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lock, HostTime deadline);

#endif  // USBBRIDGE_SIM_DRIVER_HOST_SLEEP_H
