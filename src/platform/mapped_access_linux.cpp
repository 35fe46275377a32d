#include <setjmp.h>
#include <signal.h>

#include <mutex>

#include "platform/mapped_access.h"

namespace platform {

namespace {

// The guard of the calling thread's access under way, if any.
thread_local sigjmp_buf* t_guard = nullptr;
struct sigaction g_previous {};

void OnBusError(int signal, siginfo_t* info, void* context) {
  if (t_guard != nullptr) siglongjmp(*t_guard, 1);
  // Not a guarded access: what was there before decides.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
    return;
  }
  // The default action: the faulting instruction runs again and ends the
  // process.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGBUS, &fallback, nullptr);
}

void InstallHandlerOnce() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &g_previous);
  });
}

}  // namespace

bool GuardMappedAccess(void (*work)(void* context), void* context) {
  InstallHandlerOnce();
  sigjmp_buf guard;
  sigjmp_buf* const outer = t_guard;
  // The signal mask is saved, so that SIGBUS is not left blocked after a
  // jump out of its handler.
  if (sigsetjmp(guard, 1) != 0) {
    t_guard = outer;
    return false;
  }
  t_guard = &guard;
  work(context);
  t_guard = outer;
  return true;
}

}  // namespace platform
