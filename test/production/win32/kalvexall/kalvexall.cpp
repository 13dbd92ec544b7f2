// kalvexall: writes one image into every chosen card of the host at once, through one kalvex
// per card, with a live view, a summary and a record per card.
#include <cwchar>
#include <exception>

#include "command_line.h"
#include "floor.h"
#include "kalvex.h"
#include "platform.h"
#include "run.h"
#include "sample_args.h"
#include "text.h"

int wmain(int argc, wchar_t* argv[]) {
    // `kalvexall report REPORT.jsonl...`: the floor's view of the records, no card touched.
    if (argc >= 2 && wcscmp(argv[1], L"report") == 0) {
        return kalvexallFloorReport(argc - 1, argv + 1);
    }
    SAMPLE_OPTION options[KALVEXALL_OPTION_COUNT] = {};
    SAMPLE_ARGS args = {};
    kalvexallDeclareCommandLine(&args, options);

    int status = sampleParseCommandLine(argc, argv, &args);
    if (status >= 0) {
        const wchar_t* pRepeated = kalvexallRepeatedOption(argc, argv);
        if (pRepeated != nullptr) {
            platformPrint(L"*** Option /%ls is given twice: give it once (/cards with every serial "
                          L"number, S,S,...)\n",
                          pRepeated);
            status = -1;
        }
    }
    if (status >= 0) {
        // Nothing ends the run by an exception: it would end the process without the summary
        // and the records of the cards still to come.
        try {
            status = kalvexallRun(&args, options, argc > 0 ? argv[0] : nullptr);
        } catch (const std::exception& e) {
            platformPrint(L"*** kalvexall failed: %ls\n", kalvexallWide(e.what()).c_str());
            status = -1;
        } catch (...) {
            platformPrint(L"*** kalvexall failed: unknown error\n");
            status = -1;
        }
    }

    // No card is open in this process; the argument record is released.
    return kalvexEndRun(&args, status);
}
