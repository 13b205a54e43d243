// windows/winapi_programs.h: the user's register of the programs that can hold something in
// this model: this runtime's programs, and the programs they start. Windows answers whether a
// folder or a program file is in use from the handles it holds; the host keeps no such
// handles, and looking at every process it runs costs as much as the whole machine. So a look
// goes only to the programs this register lists (windows/winapi_programs.cpp), whatever else
// runs beside them.
#pragma once

#include "winapi.h"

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

/// Around an exec (`failed` false): this process's place stays with it, the new program being
/// the same process, which takes the place over through the entry written to `entry`
/// ("NAME=descriptor:place", empty when this process has none), so that it holds no second
/// place and no descriptor beyond its own; the places of the programs it started stay while
/// those run. With `failed`, all as it was before.
void ProgramRegisterAcrossExec(bool failed, char (&entry)[64]) noexcept;

/// Calls visit(dir, context) for this process and each other program the register lists that
/// still runs, with dir the program's folder of the host's process folder, open; until visit
/// returns true: whether one did. Each program comes once, and the cost grows with the
/// programs listed, not with the processes the host runs. Holds no lock while visit runs.
bool AnyRegisteredProgram(bool (*visit)(int dir, void *context), void *context) noexcept;

template <class Visit>
bool AnyRegisteredProgram(Visit &&visit) noexcept {
    return AnyRegisteredProgram([](int dir, void *context) { return (*static_cast<Visit *>(context))(dir); },
                                static_cast<void *>(&visit));
}

/// The register this process uses from now on: the file at `path` (one a test makes for
/// itself, so that the programs others run stay out of what it counts), or the user's own for
/// null. The places held in the old one go; this process takes one in the new, if it had one.
KV_EXPORT void UseProgramRegister(const char *path) noexcept;

}  // namespace kv::win
