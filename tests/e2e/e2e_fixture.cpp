/*
 * Gives each test a fixed card table before it starts, then runs kalvex in the test's working
 * folder and hands back its result with line ends made equal. A test may write another table over
 * the default before its run. The texts here belong together: the lines expected from kalvex
 * follow from the values in the table, so both must change together.
 */
#include "e2e_fixture.h"

#include <utility>

namespace e2e {

const char* const kOneCard = R"([[card]]
serial = 1000
model = 0x101
windows = 4
dma_engines = 2
build_date = 0x18122026
build_time = 0x09301500
[card.flash]
type = "28F256P30B"
size = 0x2000000
parameter_blocks = "bottom"
erase_busy = 2
program_busy = 2
buffer_busy = 0
)";

// The date's hex digits are printed as they stand: 0x18122026 gives 18/12/2026. The size is
// 0x2000000 / 0x400 = 0x8000 kiB, or 32768.
const char* const kOneCardLines =
    "Current bridge build date: 18/12/2026 09:30:15 (0x18122026_09301500)\n"
    "Flash type is 28F256P30B, 32768(0x8000) kiB\n";

const char* const kUsage = "Usage: kalvex [option ...] <.BIN file>\n"
                           "\n"
                           "<.BIN file> = specify binary bitstream file (.BIN)\n"
                           "\n"
                           "      Option     Type       Default  Meaning\n"
                           "\n"
                           " /h /? /help                         Show this help\n"
                           "      /index     uint             0  index of card to use\n"
                           "         /sn     uint             0  serial number of card to use\n"
                           " -/+failsafe  boolean         FALSE  program failsafe image\n";

KalvexTest::KalvexTest() {
    writeConfig(kOneCard);
}

testsupport::RunResult
KalvexTest::run(const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& env) {
    testsupport::RunOptions options;
    options.env = env;
    // The defaults, unless `env` sets the same variable.
    for (const auto& [name, value] : {std::make_pair("TORVEN_SIM_DIR", simDir()),
                                      std::make_pair("LC_ALL", std::string("C.UTF-8"))}) {
        // A default is added just when the caller did not set that name, so the caller's value
        // stands without a second entry.
        bool given = false;
        for (const auto& variable : env) {
            given = given || variable.first == name;
        }
        if (!given) {
            options.env.emplace_back(name, value);
        }
    }
    options.workDir = workDir();
    testsupport::RunResult result = testsupport::runProcess(program("kalvex"), args, options);
    result.out = testsupport::normalizeOutput(result.out);
    result.err = testsupport::normalizeOutput(result.err);
    return result;
}

} // namespace e2e
