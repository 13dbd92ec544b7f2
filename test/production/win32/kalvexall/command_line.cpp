// kalvexall: the program's command line as the framework's option table and argument record,
// the list of serial numbers that /cards gives, the list of model codes of /models, and the
// check of /tag.
#include <cstdint>
#include <cwchar>
#include <type_traits>

#include "command_line.h"
#include "kalvex.h"
#include "platform.h"

// Each option goes to the slot of its own constant, so the order of the calls does not matter, but
// all KALVEXALL_OPTION_COUNT slots must be filled. The parameter tables are static, so pointers to
// them stay valid after the return.
void kalvexallDeclareCommandLine(SAMPLE_ARGS* pArgs,
                                 SAMPLE_OPTION pOption[KALVEXALL_OPTION_COUNT]) {
    static const SAMPLE_TYPE kParamType[1] = {SAMPLE_TYPE_STRING};
    static const wchar_t* const kParamName[1] = {L"<.BIN file>"};
    static const wchar_t* const kParamMeaning[1] = {
        L"image that every chosen card gets, or is audited against (.BIN)"};

    pSampleProgramName = L"kalvexall";
    // The empty wide literal joins with the version's literal and makes the whole string wide.
    pSampleProgramVersion = L"" KALVEX_PROJECT_VERSION;
    kalvexDeclareOption(&pOption[KALVEXALL_OPTION_CARDS], L"cards", SAMPLE_TYPE_STRING,
                        L"serial numbers of the cards, S,S,... (all)", 0);
    kalvexDeclareOption(&pOption[KALVEXALL_OPTION_FAILSAFE], L"failsafe", SAMPLE_TYPE_BOOLEAN,
                        L"program failsafe image", 0);
    kalvexDeclareOption(&pOption[KALVEXALL_OPTION_REPORT], L"report", SAMPLE_TYPE_STRING,
                        L"file that gets one JSON line per card (kalvex-report.jsonl)", 0);
    kalvexDeclareOption(&pOption[KALVEXALL_OPTION_LOGS], L"logs", SAMPLE_TYPE_STRING,
                        L"folder of the cards' log files (kalvex-logs)", 0);
    kalvexDeclareOption(&pOption[KALVEXALL_OPTION_TAG], L"tag", SAMPLE_TYPE_STRING,
                        L"text put in every record (work order, operator)", 0);
    kalvexDeclareOption(&pOption[KALVEXALL_OPTION_EXPECT], L"expect", SAMPLE_TYPE_STRING,
                        L"SHA-256 that the image must have (64 hex digits)", 0);
    kalvexDeclareOption(&pOption[KALVEXALL_OPTION_MODELS], L"models", SAMPLE_TYPE_STRING,
                        L"model codes of the cards to write, 0x101,0x103 (all)", 0);
    kalvexDeclareOption(&pOption[KALVEXALL_OPTION_AUDIT], L"audit", SAMPLE_TYPE_BOOLEAN,
                        L"verify each chosen card's half against the image, writing nothing", 0);
    kalvexDeclareArgs(pArgs, pOption, KALVEXALL_OPTION_COUNT, 1, 1, kParamType, kParamName,
                      kParamMeaning);
}

namespace {

// The value of a digit in the base (10 or 16), or -1.
int digitValue(wchar_t c, unsigned base) {
    // Letters count only in base 16: 'b' gives 11 there and -1 in base 10, where it ends the
    // number.
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (base == 16 && c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    if (base == 16 && c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    return -1;
}

// "N,N,...": numbers of 32 bits, decimal, or hexadecimal each after 0x or 0X (base 16); true
// with them in order, false (the list left alone) for any other text.
bool parseList(const wchar_t* pText, unsigned base, std::vector<uint32_t>* pValues) {
    // Gathered here and copied out only after the last entry has been read, so a fault in a late
    // entry cannot leave the caller with half a list.
    std::vector<uint32_t> values;
    const wchar_t* p = pText;
    if (p == nullptr) {
        return false;
    }
    for (;;) {
        // Every entry needs its own prefix: "0x101,103" fails at the second one. The second
        // character is read only when the first is '0', so the test never runs past the end of the
        // text.
        if (base == 16) {
            if (p[0] != L'0' || (p[1] != L'x' && p[1] != L'X')) {
                return false;
            }
            p += 2;
        }
        // 64 bits leave room for one step too many: the value is at most UINT32_MAX before each
        // step, so multiplying by the base and adding a digit cannot wrap. 4294967295 is accepted;
        // 4294967296 is refused at its last digit.
        uint64_t value = 0;
        const wchar_t* digits = p;
        for (int d = digitValue(*p, base); d >= 0; d = digitValue(*p, base)) {
            value = value * base + uint64_t(d);
            if (value > UINT32_MAX) {
                return false;
            }
            ++p;
        }
        // An entry without digits ends here: an empty text, a sign, a blank, a bare "0x", and also
        // a trailing comma, since after "5," the loop comes round once more and finds the end of
        // the text.
        if (p == digits) {
            return false;
        }
        values.push_back(uint32_t(value));
        if (*p == 0) {
            break;
        }
        if (*p != L',') {
            return false;
        }
        ++p;
    }
    *pValues = values;
    return true;
}

} // namespace

bool kalvexallParseSerials(const wchar_t* pText, std::vector<uint32_t>* pSerials) {
    return parseList(pText, 10, pSerials);
}

bool kalvexallParseModels(const wchar_t* pText, std::vector<uint32_t>* pModels) {
    return parseList(pText, 16, pModels);
}

const wchar_t* kalvexallRepeatedOption(int argc, const wchar_t* const argv[]) {
    // These are the options that take a value. A new one must be added here too, or its value
    // would be read as the next argument and could end the scan early. The two boolean options are
    // absent because no value follows them.
    static const wchar_t* const kValued[] = {L"cards", L"report", L"logs",
                                             L"tag",   L"expect", L"models"};
    constexpr int kCount = int(sizeof kValued / sizeof kValued[0]);
    bool seen[kCount] = {};
    for (int i = 1; i < argc; ++i) {
        const wchar_t* pArg = argv[i];
        if (pArg[0] != L'/' && pArg[0] != L'-' && pArg[0] != L'+') {
            break;
        }
        if (pArg[1] == 0) {
            break;
        }
        for (int k = 0; k < kCount; ++k) {
            // The prefix is left out of the comparison, so /tag and -tag count as the same option.
            // The match is exact, including case.
            if (wcscmp(pArg + 1, kValued[k]) == 0) {
                if (seen[k]) {
                    return kValued[k];
                }
                seen[k] = true;
                // Without this step a value that looks like an option would be counted: in "/tag
                // /cards /cards 5" the first "/cards" is the tag's text, and the option is given
                // once.
                ++i; // its value
                break;
            }
        }
    }
    return nullptr;
}

namespace {

// The first control character of the text (C0, DEL or C1), or 0 when it has none.
uint32_t firstControl(const wchar_t* pText) {
    for (const wchar_t* p = pText; *p != 0; ++p) {
        // The unsigned type of the same width gives the plain character code whether wchar_t has
        // 16 or 32 bits and whether or not it is signed.
        const auto c = static_cast<uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(*p));
        // A tab (0x09) and a line feed (0x0A) are caught as well as DEL; a space (0x20) is the
        // first character that passes.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            return c;
        }
    }
    return 0;
}

} // namespace

// The text must not be null, as nothing here tests for it; an empty tag passes.
bool kalvexallCheckTag(const wchar_t* pTag) {
    if (const uint32_t c = firstControl(pTag)) {
        platformPrint(L"*** /tag holds a control character (U+%04X): it would start lines of its "
                      L"own in the logs and the summary; give /tag as one line of printable "
                      L"text\n",
                      unsigned(c));
        return false;
    }
#if defined(_WIN32)
    // The doubled sign in the message is printf's escape and prints a single one.
    if (wcschr(pTag, L'%') != nullptr) {
        platformPrint(L"*** /tag holds '%%': cmd.exe would expand it in the line that writes the "
                      L"cards again; give /tag without '%%'\n");
        return false;
    }
#endif
    return true;
}

bool kalvexallCheckNames(const wchar_t* pImage, const wchar_t* pReport, const wchar_t* pLogs) {
    // Checked in this order, so with several bad names only the first of /report, /logs and the
    // image is reported.
    const struct {
        const wchar_t* pName;
        const wchar_t* pWhat;
        const wchar_t* pRemedy;
    } names[] = {
        {pReport, L"/report", L"give /report as one line of printable text"},
        {pLogs, L"/logs", L"give /logs as one line of printable text"},
        {pImage, L"The image's file name", L"give the image a name of printable text"},
    };
    for (const auto& name : names) {
        // An option that was not given has no name to check.
        if (name.pName == nullptr) {
            continue;
        }
        if (const uint32_t c = firstControl(name.pName)) {
            platformPrint(L"*** %ls holds a control character (U+%04X): it would start lines of "
                          L"its own in the logs and the summary; %ls\n",
                          name.pWhat, unsigned(c), name.pRemedy);
            return false;
        }
    }
    return true;
}
