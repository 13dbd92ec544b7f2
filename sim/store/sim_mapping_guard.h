// sim: the card files mapped in this process, guarded against truncation. A mapped file that
// someone shortens makes every access past its new end a fault: SIGBUS on Linux; under wine,
// whose Windows programs cannot shorten a mapped file but a Linux process can, an access
// violation. The handler gives the whole mapping memory of the process's own instead, so that
// the access and the rest of the use go on, and marks it lost, which the owner reports as the
// file truncated while in use.
#pragma once

#include <cstdint>

namespace torvensim {

// A slot for the mapping of `length` bytes at `pStart`, or -1 when none is free (or the fault
// handler cannot be installed). Slots are claimed and freed by their owners, who serialize
// that; the handler only reads them.
int guardMapping(void* pStart, uint64_t length);

// Whether an access of the mapping in `slot` ran into a truncation.
bool mappingLost(int slot);

// Frees `slot`; whether its mapping was lost (it is then memory of the process's own).
bool unguardMapping(int slot);

} // namespace torvensim
