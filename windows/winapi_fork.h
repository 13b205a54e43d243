// windows/winapi_fork.h: what the stand-ins' locks do around a fork without exec
// (windows/winapi_fork.cpp).
//
// A forked child runs only the forking thread. A lock another thread of its parent held at
// the fork stays held in the child for good, and what that thread was changing stays half
// changed. So every lock a child can meet on its way through names, handles, views and the
// fault handler takes part in one fork handler: before the fork the forking thread takes each
// (so no other thread is inside), and both processes let go of it after. Each file keeps its
// locks to itself and answers the three steps; winapi_fork.cpp calls them in one order.
#pragma once

namespace kv::win {

enum class ForkStep { Prepare, Parent, Child };

/// The reactor's queues, the table of handles tied to completion ports, and the registered
/// waits (winapi_iocp.cpp).
void IoAtFork(ForkStep step) noexcept;
/// This process's part of the lock under which events and mutexes change and waits for all
/// take their objects (winapi_sync.cpp).
void WaitAllAtFork(ForkStep step) noexcept;
/// The table of names this process holds, and the fault handler's readers of it
/// (winapi_names.cpp).
void NamesAtFork(ForkStep step) noexcept;
/// The lock that adds rows to the handle table (winapi_objects.cpp).
void HandleTableAtFork(ForkStep step) noexcept;
/// The table of processes with open handles (winapi_process.cpp).
void ProcessTableAtFork(ForkStep step) noexcept;
/// The vectored handlers and the host fault handler's installation (winapi_fault.cpp).
void FaultHandlerAtFork(ForkStep step) noexcept;
/// The table of mapped views (winapi_mapping.cpp).
void ViewTableAtFork(ForkStep step) noexcept;
/// The list of overlapped operations that workers run on descriptors, the named pipes' listeners
/// and ends, and each end's rest of a message (winapi_pipe.cpp).
void PipeOperationsAtFork(ForkStep step) noexcept;
/// The sockets shared with this process itself, and the channel to the socket holder
/// (winapi_socket_share.cpp).
void SocketShareAtFork(ForkStep step) noexcept;
/// Each completion port's queue and the list of ports (winapi_iocp.cpp).
void PortsAtFork(ForkStep step) noexcept;
/// The C runtime's descriptor table: its rows, modes and host descriptors (winapi_file.cpp).
void DescriptorTableAtFork(ForkStep step) noexcept;
/// The temporary files' own locks: what listings know of the records, the looks' list of
/// stopped removers, and the count of listed files (winapi_temporary.cpp).
void TemporaryFilesAtFork(ForkStep step) noexcept;
/// The lock under which this process's opens weigh their sharing (winapi_share.cpp).
void SharingAtFork(ForkStep step) noexcept;
/// The register of running programs: this process's places and what it publishes
/// (winapi_programs.cpp).
void ProgramsAtFork(ForkStep step) noexcept;

}  // namespace kv::win
