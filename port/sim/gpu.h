// Test hooks of the simulated GPU: what it was asked to do, and scripted device behaviour.
// The same actions are the `gpu` verbs of the control channel (jolvo-sim gpu ...).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "port/gpu/runtime.h"

namespace sim::gpusim {

struct Launch {
  ::gpu::Kernel kernel;
  ::gpu::Dim3 grid;
  ::gpu::Dim3 block;
  size_t dynamic_shared = 0;
  int stream = 0;  // 0 default stream, else the stream's number in creation order (from 1)
  ::gpu::KernelArgs args;
};
std::vector<Launch> launches();
void clear_launches();

struct Counters {
  int contexts = 0;       // retained primary contexts
  int registrations = 0;  // live host registrations
  int allocations = 0;    // live device allocations (runtime and driver API)
  int streams = 0;        // live streams
  int running_grids = 0;  // persistent kernels still running
  int kept_grids = 0;     // grids the GPU still holds, running or returned
};
Counters counters();

// Raw device memory, by device address; false for an address the GPU does not know.
bool read_device(::gpu::DevPtr address, void* out, size_t size);
bool write_device(::gpu::DevPtr address, const void* in, size_t size);
std::vector<uint8_t> symbol_bytes(::gpu::Symbol symbol);
void write_symbol(::gpu::Symbol symbol, const void* in, size_t size, size_t offset = 0);

// Scripted behaviour of the running kernels, applied at their next tick. Given while no primary
// grid runs, the work raises the IPC page's pending-work word (as the data path would) and the
// pending-work signal; the next run applies it and lowers the word. False (nothing queued) when
// no kernel has run on an IPC page that still exists.
void hang_warp(int kernel, int block, int warp, bool hung = true);
// Writes pd_state[pd] (3 failed, 6 missing) while the drive still serves the DG it served when
// scripted; false too for a drive whose DG no longer runs, and a drive that leaves its DG before
// the report fires gets none (a line on stderr and in the "gpu" journal).
bool fail_pd(int pd, int state);
bool add_dma_errors(int pd, int count);
// Queues a batch of consistency-check events for DG slot `dg`: delivered while that slot runs a
// check and no batch waits for the host (list, count, progress_dg = dg, then cc_events_pending);
// batches of other slots do not wait behind it.
bool deliver_cc_events(int dg, std::vector<uint64_t> events);
// What the kernel driver raises when pending work appears on an idle device (its custom event
// 4); called without the GPU's lock held. Signals are counted whether or not one is set.
void set_pending_work_signal(std::function<void()> signal);
uint64_t pending_work_signals();
// A device printf record. Arguments: numbers, or text (kept to the 8-byte slot).
struct PrintfArg {
  enum Kind { integer, real, real32, text } kind = integer;
  uint64_t value = 0;
  double number = 0;
  std::string str;
};
void device_printf(int block, int thread, const std::string& format, const std::vector<PrintfArg>& args);
// A fatal check: a printf record with `message`, then gpu_asserted; the kernels stop serving
// and heartbeating and return only at teardown.
void device_assert(const std::string& message);
// The device recovers from an assertion: gpu_asserted is cleared and the kernels serve again.
void clear_assert();
// Progress of rebuild, initialisation, resync and checks on every busy slot, in blocks per second
// at the normal rebuild speed (descriptor byte 8 = 4; 16 goes four times as fast). A run starts
// each task afresh: a rebuild from its rebuilding members' lowest rebuild position, the others
// from the descriptor's position.
void set_speed(uint64_t blocks_per_second);
// A faulty device: while on, the running kernels neither end when the host asks them to nor
// assert; they go on serving. Off, they end at their next tick if asked.
void keep_running(bool on);
// A device stalled in its set-up: while on, the init kernels (gpu_ipc_init, gpu_queue_init,
// gpu_run_prep) launched stay their stream's running work, and a synchronize waits for them,
// until it is off.
void hold_init_kernels(bool on);
// Tests: run by each running primary grid at its tick, on its thread with the GPU's lock held,
// as the kernels' own work is; it must not call the GPU. Empty: none.
void at_tick(std::function<void()> hook);
// The progress report names slot `slot` now, as a tick would write it (-1 first, then the fields,
// then the slot), on the caller's thread. False unless a run has taken up that slot's task.
bool report_progress(int slot);
// While on, the kernels' ticks leave the progress report as it is: only report_progress()
// changes it.
void hold_reports(bool on);
// How often the emulated kernels wake (default 50 ms).
void set_tick_ms(int ms);

}  // namespace sim::gpusim
