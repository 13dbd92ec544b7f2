// kalvexread: lists the cards, identifies the flash chip, backs a flash half up to a file and
// verifies a file against a half, without ever changing a card.
#include "kalvexread.h"

#include <cstdlib>

#include "kalvex.h"
#include "platform.h"
#include "sample_args.h"

int wmain(int argc, wchar_t* argv[]) {
    SAMPLE_OPTION options[KALVEXREAD_OPTION_COUNT] = {};
    SAMPLE_ARGS args = {};
    kalvexreadDeclareCommandLine(&args, options);

    // The options wherever they were typed.
    wchar_t** ppOrdered =
        static_cast<wchar_t**>(malloc((size_t(argc < 0 ? 0 : argc) + 2) * sizeof(wchar_t*)));
    if (ppOrdered == nullptr) {
        platformPrint(L"*** Failed to read the command line: %ls\n",
                      TORVEN_GetStatusStringW(TORVEN_STATUS_NO_MEMORY, 1));
        return -1;
    }
    const int ordered = kalvexreadOrderArguments(argc, argv, &args, ppOrdered);
    int status = sampleParseCommandLine(ordered, ppOrdered, &args);
    free(ppOrdered);
    if (status >= 0) {
        status = kalvexreadRun(&args, options);
    }

    // Every buffer and file of the command is released by the command.
    return kalvexEndRun(&args, status);
}
