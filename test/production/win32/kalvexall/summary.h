// kalvexall: the end of a run: one line per card, the count line that breaks the verdicts
// down, and the command that writes the cards that did not pass once more.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "card_run.h"

// The options of the run as given, for the command that repeats it.
struct KALVEXALL_GIVEN {
    const wchar_t* pProgram = nullptr; // argv[0]: the name or path it was started by
    bool bFailsafe = false;
    const wchar_t* pReport = nullptr;
    const wchar_t* pLogs = nullptr;
    const wchar_t* pTag = nullptr;
    const wchar_t* pExpect = nullptr;
    const wchar_t* pModels = nullptr;
    bool bAudit = false; // the command that repeats an audit writes: it has no +audit
    const wchar_t* pImage = nullptr;
};

// The words as one line to paste, each quoted so that the shell gives it back as it is. On
// Linux for a POSIX shell: a word bare when each of its characters is one of A-Z a-z 0-9 and
// _ @ % + = : , . / -, otherwise in single quotes ('\'' for a quote inside). On Windows for
// cmd.exe and the C runtime's argument rules together: a word bare when each of its characters
// is one of A-Z a-z 0-9 and _ @ + = : , . / \ -, otherwise in double quotes, backslashes
// doubled before a quote, a quote inside as \" (which cmd.exe counts as a quote of its own),
// and the quoting closed and opened again between characters where needed, so that cmd.exe
// sees every & | < > ^ ( ) inside its quotes and the C runtime every blank inside its own. A
// '%' stays as it is: cmd.exe expands %NAME% when a variable NAME is set (/tag refuses '%' on
// Windows); so does '!' with delayed expansion on.
std::wstring kalvexallShellLine(const std::vector<std::wstring>& words);
// The same for the other system's shell too: cmd.exe with the C runtime (bCmd), a POSIX shell.
std::wstring kalvexallShellLineFor(const std::vector<std::wstring>& words, bool bCmd);

// The words of the command that writes the given serials again with the run's options:
// the program as it was started ("kalvexall" when its name is not known), /cards, the options
// as given (/expect and /models kept), a lone '-' before an image name that looks like an
// option, the image. It is a write of those cards, after an audit too: never +audit.
std::vector<std::wstring> kalvexallRepeatWords(const KALVEXALL_GIVEN& given,
                                               const std::vector<uint32_t>& serials);

// "kalvexall /cards 4101,4103 +failsafe release.bin": those words, each quoted for the shell.
std::wstring kalvexallRepeatCommand(const KALVEXALL_GIVEN& given,
                                    const std::vector<uint32_t>& serials);

// Prints the summary; returns the run's exit status: 0 when every card to write PASSED (to
// audit HOLDS the image), -2 when none of them could be opened, -1 otherwise.
int kalvexallSummary(const KALVEXALL_RUN& run, const KALVEXALL_GIVEN& given,
                     const std::vector<std::unique_ptr<CARD_RUN>>& chosen,
                     const std::vector<std::unique_ptr<CARD_RUN>>& others);
