// Collecting the exit status of the kernel processes the broker started.
//
// The broker is the parent of every kernel, so an exited kernel stays behind
// as a zombie process until the broker collects its exit status ("reaps" it).
// Kernels are reaped by polling their process handles (`Popen.poll()`, a
// non-blocking wait): at every kernel operation, and from a timer on the
// running event loop for as long as some started kernel has not been reaped.
//
// Reaping and signalling both happen on the event loop's thread, one after
// the other. A handle whose `returncode` is still None therefore names a
// process that has not been reaped: its process id (and the process group it
// leads) cannot have been handed to another process yet, so signalling it is
// safe. Once reaped, a process id is never signalled again.
#pragma once

#include <nanobind/nanobind.h>

namespace quastor::kernel_reaper {

namespace nb = nanobind;

// Keeps `process` (a subprocess.Popen handle) until it has been reaped, and
// makes sure the reaping timer runs on the current event loop, if any.
void watch(nb::handle process);

// Polls every watched process once; the exited ones are reaped and dropped.
void reap_exited();

// True when the handle's exit status has been collected: its process id may
// belong to another process by now and must not be signalled. Handles that
// do not record an exit status are taken as not reaped.
bool is_reaped(nb::handle process);

}  // namespace quastor::kernel_reaper
