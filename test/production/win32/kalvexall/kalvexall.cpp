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
            // The lists say how to give all of their entries at once.
            const wchar_t* pHint = wcscmp(pRepeated, L"cards") == 0
                                       ? L" (/cards with every serial number, S,S,...)"
                                   : wcscmp(pRepeated, L"models") == 0
                                       ? L" (/models with every model code, 0x101,0x103)"
                                       : L"";
            platformPrint(L"*** Option /%ls is given twice: give it once%ls\n", pRepeated, pHint);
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
