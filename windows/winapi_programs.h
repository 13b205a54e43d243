// windows/winapi_programs.h: the user's register of the programs that can hold something in
// this model: this runtime's programs, and the programs they start. Windows answers whether a
// folder or a program file is in use from the handles it holds; the host keeps no such
// handles, and looking at every process it runs costs as much as the whole machine. So a look
// goes only to the programs this register lists (windows/winapi_programs.cpp), whatever else
// runs beside them, and this runtime's programs publish there what a look needs of them.
#pragma once

#include "winapi.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace kv::win {

/// This process, one of this runtime's programs, takes its place in the user's register for as
/// long as it runs: the host lets the place go when the process ends, however it ends, so
/// nothing is left for others to sweep. Once per process; without a place (no register to be
/// had) a program is missed by the others' looks, never by its own.
KV_EXPORT void RegisterThisProgram() noexcept;

/// A program this one started, as `pid`: it gets a place that this program holds for it, and
/// that stays while that process runs (told by its id and start), also once this program has
/// ended, so that its current folder, its program file and what it opens count, whatever
/// program it is. Places of started programs that have ended meanwhile go first.
void RegisterStartedProgram(pid_t pid) noexcept;

/// The environment entry's name through which an exec hands this process's place to the new
/// program; the library takes it as it loads (TakeEnvironmentEntry).
inline constexpr char kProgramPlaceName[] = "__KV_PROGRAM_PLACE";

/// Around an exec of the program file at `program` (`failed` false): this process's places
/// stay, now free, standing for the process while it runs, whatever it runs, and nothing the
/// new program or what it starts inherits keeps them; into a program of this runtime the
/// process takes its place over through the entry written to `entry` ("NAME=place", empty
/// otherwise), so that it holds no second place. With `failed`, all as it was before.
void ProgramRegisterAcrossExec(bool failed, const char *program, char (&entry)[64]) noexcept;

/// What a program of this runtime publishes beside its place, so that the checks need not
/// look into the program itself: its current folder and its program file by identity, and
/// the folders below which it holds anything (a file or folder open, a file mapped, its
/// current folder, its program file), as a summary that may say "maybe" of a folder it does
/// not use, never "no" of one it does. A program keeps it so from before an open returns.
struct PublishedHolds {
    static constexpr unsigned kBits = 2048;
    uint64_t cwdDev, cwdIno;
    uint64_t exeDev, exeIno;
    uint64_t below[kBits / 64];
};

/// Where a folder falls in the summaries, worked out once for a check of many programs.
struct SummaryBits {
    unsigned bits[3];
};

/// The summary bits of the folder whose resolved path is folder[0..length).
SummaryBits SummaryBitsOf(const char *folder, size_t length) noexcept;

/// Whether the summary says the program may hold something below the folder.
bool MayHoldBelow(const PublishedHolds &holds, const SummaryBits &folder) noexcept;

/// A program the register lists: `holds` is what it published, or null when it publishes
/// nothing (a program it started that is not of this runtime, or this process itself), and
/// then only the program itself tells.
struct RegisteredProgram {
    pid_t pid;
    uint64_t start;   // 0 for this process
    const PublishedHolds *holds;
};

/// The program's folder of the host's process folder, open, or -1 when it has ended: what is
/// read through it is of that process alone, whatever later process is given its id.
int OpenRegisteredProgram(const RegisteredProgram &program) noexcept;

/// Calls visit(program, context) for this process and each other program the register lists
/// that still ran when the register was read, until visit returns true: whether one did. Each
/// program comes once, and the cost grows with the programs listed, not with the processes
/// the host runs. Holds no lock while visit runs.
bool AnyRegisteredProgram(bool (*visit)(const RegisteredProgram &program, void *context), void *context) noexcept;

template <class Visit>
bool AnyRegisteredProgram(Visit &&visit) noexcept {
    return AnyRegisteredProgram(
        [](const RegisteredProgram &program, void *context) { return (*static_cast<Visit *>(context))(program); },
        static_cast<void *>(&visit));
}

// What this program holds changes: each call keeps its publication a cover of it. Cheap when
// the program holds something in the same folders already; nothing while it has no place.

/// It holds the file or folder open as fd from now on.
KV_EXPORT void PublishHeldDescriptor(int fd) noexcept;
/// Its current folder changed.
void PublishCurrentFolder() noexcept;
/// It may hold what it cannot tell one by one (a library loaded with those it needs): what it
/// holds is read afresh.
void PublishHeldAfresh() noexcept;

/// An open of the user's shared file `name` that lies beside the register this process uses
/// (see OpenOwnSharedFile), or -1.
int OpenBesideRegister(const char *name) noexcept;

/// Changes each time this process takes another register (UseProgramRegister): the files
/// beside the old one are not the ones the other programs meet.
unsigned ProgramRegisterGeneration() noexcept;

/// The register this process uses from now on: the file at `path` (one a test makes for
/// itself, so that the programs others run stay out of what it counts), or the user's own for
/// null. The places held in the old one go; this process takes one in the new, if it had one.
KV_EXPORT void UseProgramRegister(const char *path) noexcept;

}  // namespace kv::win
