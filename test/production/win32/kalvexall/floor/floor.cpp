// The floor's view: `kalvexall report`'s command line, its checks and the order of its work;
// see floor.h.
#include "floor.h"

#include <algorithm>
#include <cwchar>
#include <filesystem>
#include <system_error>
#include <thread>

#include "floor_time.h"
#include "kalvex.h"
#include "platform.h"
#include "sample_args.h"
#include "text.h"

namespace {

// The values index both kOptions and the framework's option table, so a new option needs its entry
// in kOptions at the same position, and OPTION_COUNT must stay last.
enum {
    OPTION_SINCE,
    OPTION_UNTIL,
    OPTION_IMAGE,
    OPTION_TAG,
    OPTION_CSV,
    OPTION_HTML,
    OPTION_COUNT
};

// Files read at once: one thread each, each with a block of 4 MiB.
constexpr unsigned kMostThreads = 8;

// All options are declared as strings. `repeated` relies on this when it steps over one value
// after every option it recognises.
void declare(SAMPLE_ARGS* pArgs, SAMPLE_OPTION pOption[OPTION_COUNT]) {
    static const SAMPLE_TYPE kParamType[1] = {SAMPLE_TYPE_STRING};
    static const wchar_t* const kParamName[1] = {L"<REPORT.jsonl>"};
    static const wchar_t* const kParamMeaning[1] = {
        L"report files of kalvexall, one or more (one per station)"};
    static const struct {
        const wchar_t* pName;
        const wchar_t* pMeaning;
    } kOptions[OPTION_COUNT] = {
        {L"since", L"only records that started from this time on (ISO 8601, UTC)"},
        {L"until", L"only records that started before this time (ISO 8601, UTC)"},
        {L"image", L"only the image of this SHA-256"},
        {L"tag", L"only the records of this /tag"},
        {L"csv", L"file that gets a row per card (spreadsheet)"},
        {L"html", L"file that gets the page of the report"},
    };
    pSampleProgramName = L"kalvexall report";
    pSampleProgramVersion = L"" KALVEX_PROJECT_VERSION;
    for (int i = 0; i < OPTION_COUNT; ++i) {
        kalvexDeclareOption(&pOption[i], kOptions[i].pName, SAMPLE_TYPE_STRING,
                            kOptions[i].pMeaning, 0);
    }
    kalvexDeclareArgs(pArgs, pOption, OPTION_COUNT, 1, 1, kParamType, kParamName, kParamMeaning);
}

// The first option that the command line gives twice, as the framework reads the options;
// nullptr when none is (the framework would keep the last).
const wchar_t* repeated(int argc, wchar_t* argv[], const SAMPLE_OPTION* pOption) {
    // Runs on the names that `declare` put in the table, so the table must be filled first.
    bool seen[OPTION_COUNT] = {};
    for (int i = 1; i < argc; ++i) {
        const wchar_t* pArg = argv[i];
        // The first argument without a prefix, or a lone prefix, ends the options; what follows is
        // report files.
        if ((pArg[0] != L'/' && pArg[0] != L'-' && pArg[0] != L'+') || pArg[1] == 0) {
            break;
        }
        for (int k = 0; k < OPTION_COUNT; ++k) {
            if (wcscmp(pArg + 1, pOption[k].pName) == 0) {
                if (seen[k]) {
                    return pOption[k].pName;
                }
                seen[k] = true;
                // Stepped over so that a value spelled like an option is not counted: in "/tag
                // /csv /csv out.csv" the option csv is given once.
                ++i; // its value
                break;
            }
        }
    }
    return nullptr;
}

// Accepts exactly 64 hexadecimal digits in either case and gives them in lower case, so one digest
// has one spelling in the filter. The output is written only on success.
bool digest(const std::wstring& text, std::string* pDigest) {
    if (text.size() != 64) {
        return false;
    }
    std::string out;
    for (wchar_t c : text) {
        if (c >= L'A' && c <= L'F') {
            c = wchar_t(c - L'A' + L'a');
        }
        if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) {
            return false;
        }
        // The cast loses nothing: only ASCII digits and the letters a to f get this far.
        out += char(c);
    }
    *pDigest = out;
    return true;
}

// Null means the option was not given. An empty value is still a value and comes back as an empty
// string.
const wchar_t* text(const SAMPLE_OPTION& option) {
    return option.bSpecified != 0 && option.value.pString != nullptr ? option.value.pString
                                                                     : nullptr;
}

// The same file under two names, when both exist.
bool sameFile(const std::wstring& a, const std::wstring& b) {
    // The overload with an error code does not throw: a file that is missing or cannot be examined
    // gives false. Callers therefore compare the names themselves first, which also covers files
    // that do not exist yet.
    std::error_code error;
    return std::filesystem::equivalent(std::filesystem::path(a), std::filesystem::path(b), error);
}

// Every check of the command line comes before the first report is read, so a refused run has
// neither read nor written a file. The strings of pArgs and pOption are used until the end and
// must outlive the call.
int report(SAMPLE_ARGS* pArgs, SAMPLE_OPTION* pOption) {
    FLOOR_FILTER filter;
    // One pass for each bound; a bound that is not given leaves its flag in the filter as it was.
    for (int k : {OPTION_SINCE, OPTION_UNTIL}) {
        const wchar_t* pText = text(pOption[k]);
        if (pText == nullptr) {
            continue;
        }
        int64_t ms = 0;
        if (!floorParseOptionTime(kalvexallUtf8(pText), &ms)) {
            platformPrint(L"*** /%ls must be a time in ISO 8601, as 2026-12-19 or "
                          L"2026-12-19T08:00:00Z: %ls\n",
                          pOption[k].pName, kalvexallPrintable(pText).c_str());
            return -1;
        }
        (k == OPTION_SINCE ? filter.sinceMs : filter.untilMs) = ms;
        (k == OPTION_SINCE ? filter.bSince : filter.bUntil) = true;
    }
    // /since includes its own moment and /until does not, so equal bounds leave nothing:
    // 2026-12-19 for both is refused here instead of giving an empty report.
    if (filter.bSince && filter.bUntil && filter.untilMs <= filter.sinceMs) {
        platformPrint(L"*** /until %ls is not later than /since %ls: no record could be chosen\n",
                      kalvexallWide(floorIsoTime(filter.untilMs)).c_str(),
                      kalvexallWide(floorIsoTime(filter.sinceMs)).c_str());
        return -1;
    }
    if (const wchar_t* pImage = text(pOption[OPTION_IMAGE])) {
        if (!digest(pImage, &filter.sha256)) {
            platformPrint(L"*** /image must be a SHA-256 of 64 hexadecimal digits: %ls\n",
                          kalvexallPrintable(pImage).c_str());
            return -1;
        }
        filter.bImage = true;
    }
    // The flag is kept apart from the text so that an empty /tag still filters, and differs from
    // no /tag at all.
    if (const wchar_t* pTag = text(pOption[OPTION_TAG])) {
        filter.bTag = true;
        filter.tag = kalvexallUtf8(pTag);
    }

    std::vector<std::wstring> files;
    files.reserve(size_t(pArgs->nValue));
    for (int32_t k = 0; k < pArgs->nValue; ++k) {
        files.emplace_back(pArgs->pValue[k].pString);
    }
    const wchar_t* pCsv = text(pOption[OPTION_CSV]);
    const wchar_t* pHtml = text(pOption[OPTION_HTML]);
    // Equal names are caught even before the file exists; sameFile adds two spellings or links of
    // one existing file.
    if (pCsv != nullptr && pHtml != nullptr &&
        (wcscmp(pCsv, pHtml) == 0 || sameFile(pCsv, pHtml))) {
        platformPrint(L"*** /csv and /html name the same file %ls: give each its own\n",
                      kalvexallPrintable(pCsv).c_str());
        return -1;
    }
    // An option after the first file is a file name to the framework; said so, when no file
    // of that name exists.
    for (const std::wstring& file : files) {
        // A leading '/' also starts an absolute path on Linux, so a file that exists is let
        // through whatever it looks like, and a lone prefix is too short to be an option.
        if (file.size() < 2 || (file[0] != L'/' && file[0] != L'-' && file[0] != L'+') ||
            platformFileExists(file.c_str()) != 0) {
            continue;
        }
        for (int k = 0; k < OPTION_COUNT; ++k) {
            // The whole rest of the name must equal the option: "/csv" is refused here, while
            // "/csv.jsonl" passes on as a file name.
            if (file.compare(1, std::wstring::npos, pOption[k].pName) == 0) {
                platformPrint(L"*** %ls comes after a report file: give the options first, as "
                              L"kalvexall report /%ls ... REPORT.jsonl...\n",
                              kalvexallPrintable(file).c_str(), pOption[k].pName);
                return -1;
            }
        }
    }
    // A report file is never overwritten by the view of it.
    for (const std::wstring& file : files) {
        if (platformIsFolder(file.c_str()) != 0) {
            platformPrint(L"*** Cannot read the report %ls: it is a folder\n",
                          kalvexallPrintable(file).c_str());
            return -1;
        }
        // Each report is held against both outputs, by name and then by identity, so a link or
        // another spelling of a report is refused too. This has to come before any output is
        // written.
        for (int k : {OPTION_CSV, OPTION_HTML}) {
            const wchar_t* pOut = text(pOption[k]);
            if (pOut != nullptr && (file == pOut || sameFile(file, pOut))) {
                platformPrint(L"*** /%ls %ls is one of the report files: give another name\n",
                              pOption[k].pName, kalvexallPrintable(pOut).c_str());
                return -1;
            }
        }
    }

    FloorTally tally(filter);
    std::wstring error;
    // hardware_concurrency may return 0 when the number is unknown, and the outer max turns that
    // into one thread. 4 processors give 4 threads, 16 give kMostThreads, 8.
    const unsigned threads =
        std::max(1u, std::min(kMostThreads, std::thread::hardware_concurrency()));
    // A failed read ends the run before anything is printed or written from the tally.
    if (!tally.read(files, threads, &error)) {
        platformPrint(L"*** %ls\n", kalvexallPrintable(error).c_str());
        return -1;
    }
    // Worked out once and passed to the text, the rows and the page alike, so all three show the
    // same views.
    const std::vector<FLOOR_IMAGE_VIEW> views = floorViews(tally);
    FloorLines lines(files);
    for (const std::string& line : floorTextLines(tally, views, lines, files, filter)) {
        platformPrint(L"%ls\n", kalvexallWide(line).c_str());
    }
    // Asked only after floorTextLines has worked with `lines`. From here on the status can only go
    // from 0 to -1: a failed /csv does not keep /html from being written, and a page that succeeds
    // does not hide the earlier failure.
    int status = lines.failures() > 0 ? -1 : 0;
    if (pCsv != nullptr) {
        // Set by floorCsv and used only in the message of a successful write.
        size_t rows = 0;
        const std::string csv = floorCsv(tally, views, lines, &rows);
        if (floorWriteWhole(pCsv, csv, &error)) {
            platformPrint(L"Rows written to %ls: %llu card(s)\n", kalvexallPrintable(pCsv).c_str(),
                          static_cast<unsigned long long>(rows));
        } else {
            platformPrint(L"*** %ls\n", kalvexallPrintable(error).c_str());
            status = -1;
        }
    }
    if (pHtml != nullptr) {
        const std::string html = floorHtml(tally, views, lines, files, filter);
        if (floorWriteWhole(pHtml, html, &error)) {
            platformPrint(L"Page written to %ls\n", kalvexallPrintable(pHtml).c_str());
        } else {
            platformPrint(L"*** %ls\n", kalvexallPrintable(error).c_str());
            status = -1;
        }
    }
    return status;
}

} // namespace

// The scan of the options starts at argv[1], so argv[0] must be a name and not an argument. The
// status starts at -1 and only `report` can change it, so the usage text, a failed parse and a
// repeated option all return -1.
int kalvexallFloorReport(int argc, wchar_t* argv[]) {
    SAMPLE_OPTION options[OPTION_COUNT] = {};
    SAMPLE_ARGS args = {};
    declare(&args, options);
    int status = -1;
    if (argc <= 1) {
        sampleShowUsage(&args); // no report file: what to give
    } else if (sampleParseCommandLine(argc, argv, &args) >= 0) {
        // Checked after the parse, so a command line that the framework itself rejects does not
        // get this message as well.
        if (const wchar_t* pRepeated = repeated(argc, argv, options)) {
            platformPrint(L"*** Option /%ls is given twice: give it once\n", pRepeated);
        } else {
            status = report(&args, options);
        }
    }
    // Reached on every path, and only after `report` has returned, because the option texts it
    // works with are pointers into the parsed arguments.
    sampleFreeArgs(&args);
    return status;
}
