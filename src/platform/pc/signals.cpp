#include "platform/pc/signals.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>

namespace platform {

namespace {

// A console, two tty lines and room to spare.
constexpr int kSlots = 8;

// A slot is in use while its action is set. The context is written before the action and the
// action read before the context, so a handler never pairs an action with a stale context.
struct RestoreSlot {
  std::atomic<void (*)(void*)> fn{nullptr};
  std::atomic<void*> ctx{nullptr};
};

std::array<RestoreSlot, kSlots> slots;
static_assert(std::atomic<void (*)(void*)>::is_always_lock_free);
static_assert(std::atomic<void*>::is_always_lock_free);

volatile std::sig_atomic_t break_hooked = 0;
// BreakEndsProgram scopes in force.
volatile std::sig_atomic_t break_ends_program = 0;
volatile std::sig_atomic_t continued = 0;
// TransferRunning scopes in force, and the signal one of them noted.
volatile std::sig_atomic_t transfers_running = 0;
volatile std::sig_atomic_t noted_signal = 0;

// The signals a running transfer hears as its operator's abort.
bool cancels_a_transfer(int sig) {
  return sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT;
}

// Holds a slot while it is being filled.
void claimed(void*) {}

// Every signal whose default action ends the process and that can be caught, except the ones a
// fault of the program itself raises (those leave it in no state to run anything).
constexpr std::array<int, 11> kHandled = {SIGTERM, SIGHUP,  SIGQUIT, SIGINT,    SIGPIPE, SIGALRM,
                                          SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};

// The signals whose handlers run the restore actions, blocked so that one way out is not cut
// short by another.
sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kHandled) sigaddset(&set, sig);
  return set;
}

void on_signal(int sig) {
  if (transfers_running > 0 && cancels_a_transfer(sig)) {
    // A break while one is noted adds nothing; an ending signal over a SIGINT is noted instead.
    if (noted_signal == 0 || (noted_signal == SIGINT && sig != SIGINT)) {
      noted_signal = sig;
      return;
    }
    if (sig == SIGINT) return;
  }
  if (sig == SIGINT && break_hooked && !break_ends_program) return;
  run_restore_actions();
  // Die of the signal itself; it is blocked while its handler runs, so unblock it once the
  // default action is back.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t self;
  sigemptyset(&self);
  sigaddset(&self, sig);
  sigprocmask(SIG_UNBLOCK, &self, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void on_continue(int) {
  continued = continued + 1;
}

}  // namespace

int register_restore(void (*fn)(void*), void* ctx) {
  if (fn == nullptr) return -1;
  for (int slot = 0; slot < kSlots; ++slot) {
    void (*expected)(void*) = nullptr;
    // Claim the slot first, so the context is in place before the real action becomes visible.
    if (slots[slot].fn.compare_exchange_strong(expected, claimed)) {
      slots[slot].ctx.store(ctx);
      slots[slot].fn.store(fn);
      return slot;
    }
  }
  return -1;
}

void unregister_restore(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  slots[slot].fn.store(nullptr);
  slots[slot].ctx.store(nullptr);
}

void run_restore_actions() {
  for (auto& slot : slots) {
    void (*fn)(void*) = slot.fn.load();
    if (fn == nullptr) continue;
    fn(slot.ctx.load());
  }
}

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_mask = exit_signals();
  action.sa_flags = SA_RESTART;
  for (int sig : kHandled) sigaction(sig, &action, nullptr);
  // A write past the file size limit then fails with EFBIG, which the writer reports as a
  // write error, instead of ending the process in the middle of a transfer.
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGXFSZ, &action, nullptr);
  action.sa_handler = on_continue;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCONT, &action, nullptr);
}

void set_break_hooked(bool hooked) {
  break_hooked = hooked ? 1 : 0;
}

BreakEndsProgram::BreakEndsProgram() {
  break_ends_program = break_ends_program + 1;
}

BreakEndsProgram::~BreakEndsProgram() {
  break_ends_program = break_ends_program - 1;
}

TransferRunning::TransferRunning() {
  transfers_running = transfers_running + 1;
}

TransferRunning::~TransferRunning() {
  transfers_running = transfers_running - 1;
  if (noted_signal == SIGINT) noted_signal = 0;
}

int cancel_signal() {
  return noted_signal;
}

int continued_count() {
  return continued;
}

void exit_process(int status) {
  std::fflush(stdout);
  const sigset_t set = exit_signals();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  run_restore_actions();
  _exit(status);
}

}  // namespace platform
