// kalvexall: the end of a run; see summary.h.
#include "summary.h"

#include <cwchar>

#include "platform.h"
#include "view.h"

namespace {

bool asciiAlnum(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
}

// One word for cmd.exe and the C runtime. cmd.exe takes every '"' as the start or end of its
// quoting and, outside it, & | < > ^ ( ) as its own; the C runtime takes '"' the same way
// unless an odd number of backslashes comes before it, and splits at blanks outside its
// quoting. A quote inside the word (\") thus ends or starts cmd.exe's quoting alone; where the
// two quotings then differ, a '"' that ends one starts the other, put in before a character
// that needs cmd.exe's quoting (& | < > ^ ( )) or the C runtime's (a blank). No caret is needed.
void appendCmdWord(std::wstring& line, const std::wstring& word, bool& bCmdQuoted) {
    bool bSafe = !word.empty();
    for (wchar_t c : word) {
        bSafe = bSafe && (asciiAlnum(c) || wcschr(L"_@+=:,./\\-", c) != nullptr);
    }
    if (bSafe) {
        line += word;
        return;
    }
    bool bCrtQuoted = false;
    size_t backslashes = 0;
    // A '"' that both take as their quoting's start or end; the backslashes before it doubled,
    // since the C runtime halves a run of them before a quote.
    auto toggle = [&] {
        line.append(backslashes * 2, L'\\');
        backslashes = 0;
        line += L'"';
        bCrtQuoted = !bCrtQuoted;
        bCmdQuoted = !bCmdQuoted;
    };
    toggle();
    for (wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
            backslashes = 0;
            line += L'"';
            bCmdQuoted = !bCmdQuoted;
            continue;
        }
        const bool bForCmd = wcschr(L"&|<>^()", c) != nullptr;
        const bool bBlank = c == L' ' || c == L'\t';
        if ((bForCmd && !bCmdQuoted) || (bBlank && !bCrtQuoted)) {
            toggle();
        }
        line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    if (bCrtQuoted) {
        toggle();
    } else {
        line.append(backslashes, L'\\');
    }
}

// One word for a POSIX shell: inside single quotes every character but the quote itself is
// taken as it is.
void appendPosixWord(std::wstring& line, const std::wstring& word) {
    bool bSafe = !word.empty();
    for (wchar_t c : word) {
        bSafe = bSafe && (asciiAlnum(c) || wcschr(L"_@%+=:,./-", c) != nullptr);
    }
    if (bSafe) {
        line += word;
        return;
    }
    line += L'\'';
    for (wchar_t c : word) {
        line += c == L'\'' ? std::wstring(L"'\\''") : std::wstring(1, c);
    }
    line += L'\'';
}

} // namespace

std::wstring kalvexallShellLineFor(const std::vector<std::wstring>& words, bool bCmd) {
    std::wstring line;
    bool bCmdQuoted = false;
    for (const std::wstring& word : words) {
        if (!line.empty()) {
            line += L' ';
        }
        if (bCmd) {
            appendCmdWord(line, word, bCmdQuoted);
        } else {
            appendPosixWord(line, word);
        }
    }
    return line;
}

std::wstring kalvexallShellLine(const std::vector<std::wstring>& words) {
#if defined(_WIN32)
    return kalvexallShellLineFor(words, true);
#else
    return kalvexallShellLineFor(words, false);
#endif
}

std::vector<std::wstring> kalvexallRepeatWords(const KALVEXALL_GIVEN& given,
                                               const std::vector<uint32_t>& serials) {
    // The program as it was started: by its name when the system found it on PATH (or, on
    // Windows, in the current folder), by the path given otherwise.
    std::vector<std::wstring> words;
    words.push_back(given.pProgram != nullptr && given.pProgram[0] != 0
                        ? kalvexallPrintable(given.pProgram)
                        : std::wstring(L"kalvexall"));
    std::wstring cards;
    for (size_t i = 0; i < serials.size(); ++i) {
        cards += (i == 0 ? L"" : L",") + std::to_wstring(serials[i]);
    }
    words.insert(words.end(), {L"/cards", cards});
    if (given.bFailsafe) {
        words.push_back(L"+failsafe");
    }
    // The options with a value, as given, in the order of the option table; an option that the
    // run takes more of comes here. An audit is repeated as the write of its cards: no +audit.
    const std::pair<const wchar_t*, const wchar_t*> texts[] = {{L"/report", given.pReport},
                                                               {L"/logs", given.pLogs},
                                                               {L"/tag", given.pTag},
                                                               {L"/expect", given.pExpect},
                                                               {L"/models", given.pModels}};
    for (const auto& [pName, pValue] : texts) {
        if (pValue != nullptr) {
            words.insert(words.end(), {pName, kalvexallPrintable(pValue)});
        }
    }
    // A name that looks like an option follows a lone '-'.
    const std::wstring image = kalvexallPrintable(given.pImage != nullptr ? given.pImage : L"");
    if (!image.empty() && (image[0] == L'/' || image[0] == L'-' || image[0] == L'+')) {
        words.push_back(L"-");
    }
    words.push_back(image);
    return words;
}

std::wstring kalvexallRepeatCommand(const KALVEXALL_GIVEN& given,
                                    const std::vector<uint32_t>& serials) {
    return kalvexallShellLine(kalvexallRepeatWords(given, serials));
}

int kalvexallSummary(const KALVEXALL_RUN& run, const KALVEXALL_GIVEN& given,
                     const std::vector<std::unique_ptr<CARD_RUN>>& chosen,
                     const std::vector<std::unique_ptr<CARD_RUN>>& others) {
    const KALVEXALL_RESULT done = kalvexallDoneResult(run.bAudit);
    unsigned counts[KALVEXALL_RESULT_COUNT] = {};
    std::vector<uint32_t> again;
    for (const auto& pCard : chosen) {
        const CARD_RUN& card = *pCard;
        const KALVEXALL_RESULT result = kalvexallResult(card);
        ++counts[result];
        if (result != done) {
            again.push_back(card.serial);
        }
        const double seconds = std::chrono::duration<double>(card.end - card.start).count();
        platformPrint(L"Card %u (model 0x%x, Flash 0x%x - 0x%x): %ls, %.1f s, log %ls%ls\n",
                      card.serial, card.model, run.regionStart, run.regionEnd,
                      kalvexallPrintable(kalvexallVerdict(card)).c_str(), seconds,
                      kalvexallPrintable(card.logName).c_str(),
                      card.bLogFailed ? (L" (incomplete: " + card.logError + L")").c_str() : L"");
    }
    unsigned notOpened = counts[KALVEXALL_IN_USE] + counts[KALVEXALL_NOT_OPENED];
    for (const auto& pCard : others) {
        ++counts[pCard->fixed];
        if (pCard->fixed == KALVEXALL_NOT_OPENED) {
            platformPrint(L"Card index %u: not opened: %ls\n", pCard->index,
                          pCard->fixedText.c_str());
        }
    }
    platformPrint(L"%ls of %u card(s)\n", kalvexallBreakdown(counts).c_str(),
                  unsigned(chosen.size() + others.size()));
    if (!again.empty()) {
        platformPrint(run.bAudit ? L"To write the cards that do not hold the image: %ls\n"
                                 : L"To write the cards that did not pass again: %ls\n",
                      kalvexallRepeatCommand(given, again).c_str());
    }
    if (counts[done] == chosen.size() && counts[KALVEXALL_NOT_OPENED] == 0) {
        return 0;
    }
    return notOpened == chosen.size() ? -2 : -1;
}
