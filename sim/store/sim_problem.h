// sim: why a file of the simulator directory, or its configuration, cannot be used; shared by
// the files (sim_files.h) and the configuration (sim_config.h).
#pragma once

#include <cstdint>

namespace torvensim {

// Why a file of the simulator directory or its configuration cannot be used.
enum class SimProblem : uint8_t {
    None,
    Missing,       // the file does not exist (only where that is not an error by itself)
    InvalidConfig, // cards.toml is readable but not a valid configuration
    AccessDenied,  // "access denied"
    NotRegular,    // "not a regular file"
    SymbolicLink,  // "a symbolic link, not followed"
    WrongSize,     // "wrong size: holds N bytes, the flash is configured with M"
    NoSpace,       // "no space left on the device"
    Replaced,      // "removed or replaced while in use"
    Truncated,     // "truncated while in use" (a mapped file made shorter or longer)
    Linked,        // "has other links, not used" (more than one name: a hard link)
    FileError,     // any other failure of the OS, with its text
};

} // namespace torvensim
