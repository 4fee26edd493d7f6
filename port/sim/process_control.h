// Control events of a simulated process: SIGINT, SIGTERM, SIGHUP and SIGQUIT are blocked in every
// thread (os::PrepareProcessControl) and taken by one thread of their own, which hands them to a
// running service dispatcher (SIGTERM: its stop) or else to the console control handlers (SIGINT
// and SIGTERM: Ctrl+C, SIGQUIT: Ctrl+Break, SIGHUP: the console closed).
#pragma once

#include <cstdint>

namespace sim {

// The console control event a signal stands for, or -1.
int console_event_of_signal(int signal);

// Whether the signals are blocked and their thread runs.
bool process_control_prepared();

// Delivers a console control event as the signal thread does: handlers newest first until one
// handles it; when none does, the process ends as the signal would end it (`signal` 0: the one
// the event stands for). Runs on the calling thread; tests call it on a thread of their own.
void deliver_console_event(uint32_t event, int signal = 0);

// Set by the service dispatcher while it runs: takes a signal (true) or leaves it to the console.
using ServiceSignalRoute = bool (*)(int signal);
void set_service_signal_route(ServiceSignalRoute route);

}  // namespace sim
