// windows/winapi_fork.cpp: the one fork handler of the stand-ins' locks.
//
// One handler, not one per file, so that the locks are taken before a fork in a single order
// whatever order the files were first used in (the host runs separately registered handlers
// in the reverse order of their registration, which here would follow the program's first
// calls). Before a fork the locks are taken outermost first: a thread that holds one of them
// may go on to take only locks later in the list, so the forking thread never waits for a
// lock whose holder waits for one the forking thread has taken already. After the fork the
// parent lets go innermost first and the child starts each afresh. Registered when the
// library is loaded, before any thread can use these locks.

#include "winapi_fork.h"

#include <pthread.h>

namespace kv::win {
namespace {

using Hook = void (*)(ForkStep) noexcept;

// Outermost first. The reactor ends operations under its lock, which report under the ports'
// table lock, which sets events under the take lock; under the take lock a wait for all may let
// go of the last reference to an object, and so end a name (the names' lock) or a process
// handle (the process table); a name made under the names' lock installs the host fault
// handler when nothing did before. The other locks are held only for steps that take no
// further lock of this list; a port's queue is filled under the ports' table lock; the C
// runtime's descriptor table takes only the temporary files' locks, the lock of the sharing
// records and the register's while its own is held (as a temporary file is listed or goes,
// as an open is published), and those take none.
constexpr Hook kOrder[] = {
    IoAtFork,           WaitAllAtFork,   NamesAtFork,          HandleTableAtFork, ProcessTableAtFork,
    FaultHandlerAtFork, ViewTableAtFork, PipeOperationsAtFork, SocketShareAtFork, PortsAtFork,
    DescriptorTableAtFork, TemporaryFilesAtFork, SharingAtFork, ProgramsAtFork,
};
constexpr int kCount = sizeof kOrder / sizeof kOrder[0];

void prepare() noexcept {
    for (int i = 0; i < kCount; i++) kOrder[i](ForkStep::Prepare);
}

void parent() noexcept {
    for (int i = kCount - 1; i >= 0; i--) kOrder[i](ForkStep::Parent);
}

void child() noexcept {
    for (int i = kCount - 1; i >= 0; i--) kOrder[i](ForkStep::Child);
}

struct Registration {
    Registration() noexcept { pthread_atfork(prepare, parent, child); }
} registration;

}  // namespace
}  // namespace kv::win
