// windows/console_internal.h: what the console stand-in's two halves share: the calls of
// winapi_console.cpp and the line editor of console_line_editor.cpp.
#pragma once

#include <deque>
#include <string>

#include "winapi.h"

namespace kv::win::console {

/// How an edited line ended.
enum class LineEnd {
    Entered,      // Enter (or the end-of-file key, or a hang-up: the line is then "\x1a")
    Interrupted,  // Ctrl+C or Ctrl+Break was pressed, or a signal cut the read short
};

/// The column the terminal's cursor is at after the console's own output, as far as the
/// console knows (output written around it is not seen).
int outputColumn() noexcept;
void setOutputColumn(int column) noexcept;

/// The text the console wrote on the cursor's line, escape sequences and all, so that the
/// line editor can draw the prompt again; false when the console does not know it (a line
/// too long to keep, or a cursor the editor placed itself).
bool outputLine(std::string &text);

/// Edits one line on the terminal `in` (echoing to `out`) in raw mode, recalling from and
/// adding to `history`. The line comes back without its line end. May throw bad_alloc.
LineEnd editLine(int in, int out, std::deque<std::u32string> &history, std::u32string &line);

}  // namespace kv::win::console
