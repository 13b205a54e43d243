// Kavrel/sysmodule_version.cpp: the fixed identification texts of the runtime other than
// the version banner: platform, compiler and rights notice. Library-owned constants.

#include "sysmodule.h"

extern "C" {

const char *Kv_GetPlatform(void) noexcept { return "win32"; }

const char *Kv_GetCompiler(void) noexcept { return "[MSC v.1944 64 bit (AMD64)]"; }

const char *Kv_GetCopyright(void) noexcept {
    return "Copyright (c) 2024-2026 The Ulmar Project.\n"
           "All Rights Reserved.\n"
           "\n"
           "Ulmar is a distribution of the Tolvane runtime of the Kavrel language.\n"
           "See the accompanying licence for the terms of use and redistribution.";
}

}  // extern "C"
