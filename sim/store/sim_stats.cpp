// sim: the text of card<N>.stats, the counters of one use.
#include "sim_stats.h"

#include <utility>

namespace torvensim {

// Turns the counters of one use into text by walking a fixed table of names and values, so the
// table alone decides which lines appear and in what order.
std::string statsText(const Counters& counters) {
    std::string text;
    // The values are copied as 64-bit numbers; a new counter needs its own row here to be written.
    const std::pair<const char*, uint64_t> items[] = {
        {"register_writes", counters.registerWrites},
        {"register_reads", counters.registerReads},
        {"status_reads", counters.statusReads},
        {"erases", counters.erases},
        {"buffered_programs", counters.bufferedPrograms},
        {"words_programmed", counters.wordsProgrammed},
        {"protocol_violations", counters.protocolViolations},
        {"chip_sequence_errors", counters.chipSequenceErrors},
        {"commands_while_busy", counters.commandsWhileBusy},
        {"overprogrammed_bits", counters.overprogrammedBits},
        {"lock_commands", counters.lockCommands},
        {"simulated_ns", counters.simulatedNs},
        {"chip_busy_ns", counters.chipBusyNs},
    };
    for (const auto& [key, value] : items) {
        // An erases count of 3 gives "erases: 3"; zero counters are written too.
        text += std::string(key) + ": " + std::to_string(value) + "\n";
    }
    return text;
}

} // namespace torvensim
