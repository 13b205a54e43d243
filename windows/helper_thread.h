// windows/helper_thread.h: the detached threads the stand-ins run behind the program's back
// (completion ports, pipe operations, the process reaper). Signal handlers belong to the
// program's own threads, so a helper starts with every signal blocked.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <stddef.h>

namespace kv::win {

/// Starts a detached helper thread with a small stack: 0, or the error number.
inline int startHelperThread(void *(*entry)(void *), void *arg, size_t stackSize) noexcept {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, stackSize);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, entry, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    return rc;
}

}  // namespace kv::win
