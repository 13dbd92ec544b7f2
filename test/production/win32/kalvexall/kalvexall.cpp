// kalvexall: writes one image into every chosen card of the host at once, through one kalvex
// per card, with a live view, a summary and a record per card.
#include "kalvexall.h"

#include "kalvex.h"
#include "sample_args.h"

int wmain(int argc, wchar_t* argv[]) {
    SAMPLE_OPTION options[KALVEXALL_OPTION_COUNT] = {};
    SAMPLE_ARGS args = {};
    kalvexallDeclareCommandLine(&args, options);

    int status = sampleParseCommandLine(argc, argv, &args);
    if (status >= 0) {
        status = kalvexallRun(&args, options);
    }

    // No card is open in this process; the argument record is released.
    return kalvexEndRun(&args, status);
}
