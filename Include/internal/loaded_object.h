// Include/internal/loaded_object.h: which loaded file (the library itself, mostly) holds
// an address, for finding the folders around it.
#pragma once

namespace kv {

/// The path the loader gives the file holding `addr` and where that file is mapped; false
/// when no loaded file holds it. Never raises.
bool loadedObjectOf(const void *addr, const char **path, void **base) noexcept;

}  // namespace kv
