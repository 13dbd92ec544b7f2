// Times on the clock of a simulated card, worked out from the bus rules alone (the tests' and
// the benchmark's own account, apart from the simulator's): every register read takes the
// card's read latency and every write its write latency. A bus write cycle is 7 writes, each
// read back; a read cycle 6 writes, their read-backs and the data read. The chip takes a write
// when the write strobe drops (the 5th write of a write cycle) and a read at the data read of a
// read cycle (after 3 writes and 3 read-backs). So the first status read of a wait comes 5
// writes and 7 reads after the write that started the operation, and each further one a read
// cycle later; an operation is busy for every status read before its time is up.
#pragma once

#include <cstdint>

namespace testsupport {

struct BusTime {
    uint64_t readNs;
    uint64_t writeNs;

    uint64_t writeCycle() const { return 7 * writeNs + 7 * readNs; }
    uint64_t readCycle() const { return 6 * writeNs + 7 * readNs; }
    // From the chip's write of a command to the first status read of the wait after it.
    uint64_t toFirstRead() const { return 5 * writeNs + 7 * readNs; }
    // The status reads of such a wait that find an operation of `ns` still busy.
    uint64_t busyReads(uint64_t ns) const {
        return ns <= toFirstRead() ? 0 : (ns - toFirstRead() + readCycle() - 1) / readCycle();
    }
    // The time of `writes` writes and `reads` reads.
    uint64_t of(uint64_t writes, uint64_t reads) const { return writes * writeNs + reads * readNs; }
};

} // namespace testsupport
