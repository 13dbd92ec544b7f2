// kalvexread: lists the cards, identifies the flash chip, backs a flash half up to a file and
// verifies a file against a half, without ever changing a card.
#include "kalvexread.h"

#include "kalvex.h"
#include "sample_args.h"

int wmain(int argc, wchar_t* argv[]) {
    SAMPLE_OPTION options[KALVEXREAD_OPTION_COUNT] = {};
    SAMPLE_ARGS args = {};
    kalvexreadDeclareCommandLine(&args, options);

    int status = sampleParseCommandLine(argc, argv, &args);
    if (status >= 0) {
        status = kalvexreadRun(&args, options);
    }

    // Every buffer and file of the command is released by the command.
    return kalvexEndRun(&args, status);
}
