// fuzz: the simulator's cards.toml loader (torvensim::parseConfig) on arbitrary file text.
//
// A text that is refused must come back with message lines, each naming the file and ending
// with a line feed. A text that is accepted must survive the round trip through the file that
// the simulator writes for the same cards: cardsTomlText of what was read is accepted in turn
// and gives the same text again.
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "sim_config.h"

namespace {

const std::string kFileName = "cards.toml";

void checkMessage(const std::string& error) {
    if (error.empty() || error.back() != '\n') {
        fuzz::fail("a refused file without message lines");
    }
    size_t start = 0;
    while (start < error.size()) {
        const size_t end = error.find('\n', start);
        if (error.compare(start, kFileName.size() + 1, kFileName + ":") != 0) {
            fuzz::fail("a message line that does not name the file");
        }
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    torvensim::SimConfig config;
    std::string error;
    if (!torvensim::parseConfig(text, kFileName, config, error)) {
        checkMessage(error);
        if (!config.cards.empty()) {
            fuzz::fail("a refused file left cards behind");
        }
        return 0;
    }
    if (!error.empty()) {
        fuzz::fail("an accepted file with a message");
    }

    const std::string written = torvensim::cardsTomlText(config.cards);
    torvensim::SimConfig again;
    if (!torvensim::parseConfig(written, kFileName, again, error)) {
        fuzz::fail("the simulator refuses the file it writes for an accepted configuration");
    }
    if (again.cards.size() != config.cards.size() ||
        torvensim::cardsTomlText(again.cards) != written) {
        fuzz::fail("the written file does not read back as the same cards");
    }
    return 0;
}
