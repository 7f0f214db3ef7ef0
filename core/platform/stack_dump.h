// Stacks of every thread of the process: on demand (a hang dump) and on a fatal signal (a
// native crash), written as text that names each thread by its full name.
//
// How a stack is taken: the thread that wants another thread's stack sends it a dedicated
// real-time signal (tgkill); that thread's handler records its own return addresses with
// backtrace() into a shared slot and wakes the requester through a pipe. Symbolising (which
// allocates and takes locks) happens in the requester, never in a signal handler. Threads
// started through korvel::start_thread have an alternate signal stack, so even a thread
// whose own stack is exhausted can answer.
//
// Threads not started through the launcher (library threads) are listed by id and kernel
// name but not interrupted for an on-demand dump: they may not expect EINTR. The main thread
// is always interrupted. A fatal-signal dump interrupts every thread: the process is ending.
//
// Thread safety: every function may be called from any thread; on-demand dumps are
// serialised. The fatal-signal handler is async-signal-safe.
#pragma once

#include <optional>
#include <string>

namespace korvel::stack_dump {

// Installs the stack-request signal handler, primes backtrace() (its first call loads the
// unwinder with malloc, which a signal handler must not do) and makes the wake-up pipe.
// Idempotent; call it once early, from an ordinary context. The other functions call it.
void prime();

// Text of the stack of every thread, now: one section per thread, the calling thread
// first ("current thread"), each frame symbolised where the symbol is known, with the
// module-relative offset for offline symbolising. A thread that does not answer within
// `per_thread_timeout_s` is listed as such. Never throws except std::bad_alloc.
std::string dump_all_threads(double per_thread_timeout_s = 1.0);

// Makes every fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) append an all-thread
// dump to the file at `path` before the signal's default action ends the process. One
// target at a time: a later call replaces the earlier target. The handler opens the path
// itself at the moment of the crash (append mode), so a target file that was rotated,
// closed or replaced meanwhile never leaves it writing into a stale descriptor.
void enable_fatal_dump(const std::string& path);
// No dump on a fatal signal from now on (the signals keep their default outcome).
void disable_fatal_dump();
// The current target, for tests and diagnostics.
std::optional<std::string> fatal_dump_target();

// Copies the launcher's thread names into the table the fatal-signal handler reads (it can
// take no lock). Once prime() has run, the launcher calls it whenever a thread starts, ends
// or is renamed, so the table is always current and nobody needs to poll it; calling it
// by hand is harmless.
void refresh_thread_names();

namespace detail {
// Writes into `fd` the dump that the fatal signal `sig` would write on the calling thread,
// without ending the process: for tests of what a crash leaves behind.
void write_fatal_dump(int fd, int sig);
}  // namespace detail

}  // namespace korvel::stack_dump
