// The process's signals and its ways out. Whatever changed a host resource that outlives the
// process (a terminal's or a tty line's settings) registers a restore action here; the actions run
// on every way out: a normal exit through exit_process and death by SIGTERM, SIGHUP, SIGQUIT or an
// unhooked SIGINT. Everything a signal handler touches is async-signal-safe: a fixed table of
// atomic slots, and actions that only make such calls (tcsetattr, sigprocmask).
#pragma once

namespace platform {

// Registers fn(ctx) to run on the way out. Returns its slot, or -1 when the table is full.
int register_restore(void (*fn)(void*), void* ctx);
// Frees a slot; -1 is ignored. The action no longer runs.
void unregister_restore(int slot);
// Runs every registered action once, leaving them registered (each must be safe to repeat).
void run_restore_actions();

// SIGTERM, SIGHUP, SIGQUIT and the other signals that end a process by default (SIGPIPE,
// SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF) run the restore actions and then end
// the process with the signal's default action, so the exit status shows the signal. SIGINT does
// the same unless the break exit is hooked, when it does nothing. SIGXFSZ is ignored, so that a
// write past the file size limit fails as a write. Handlers restart interrupted calls
// (SA_RESTART).
void install_signal_handlers();
// The program's operator-abort handler is on INT 23h (true) or not (false).
void set_break_hooked(bool hooked);
// For its lifetime a break (SIGINT) ends the process as when no handler is hooked, whatever INT
// 23h holds: a line that waits in its opening for a peer is not yet the program's port.
class BreakEndsProgram {
 public:
  BreakEndsProgram();
  ~BreakEndsProgram();
  BreakEndsProgram(const BreakEndsProgram&) = delete;
  BreakEndsProgram& operator=(const BreakEndsProgram&) = delete;
};
// For its lifetime a transfer runs: SIGINT, SIGTERM, SIGHUP and SIGQUIT no longer end the process
// at once. The first of them is noted (cancel_signal), so that the transfer can cancel itself on
// the line, which the other side is waiting on, and end; whoever runs transfers then ends the
// program after any but SIGINT, which only stops the transfer, as ESC does. A second ending
// signal in the same transfer ends the process at once, as outside one.
class TransferRunning {
 public:
  TransferRunning();
  ~TransferRunning();
  TransferRunning(const TransferRunning&) = delete;
  TransferRunning& operator=(const TransferRunning&) = delete;
};
// The signal noted during a transfer, or 0. A SIGINT is forgotten as its transfer ends; an ending
// signal stays noted.
int cancel_signal();

// How often the process has been continued after a stop (SIGCONT, counted once the handlers are
// installed). Whoever set up a terminal checks it: the shell that had the terminal meanwhile may
// have reset it.
int continued_count();

// Flushes standard output, runs the restore actions and ends the process with a status.
[[noreturn]] void exit_process(int status);

}  // namespace platform
