// Linux entry point: ignores SIGPIPE, sets the locale, decodes argv into wide strings and
// calls wmain.
#include "platform.h"

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

int wmain(int argc, wchar_t* argv[]);

namespace {

// The locale from the environment; when that is the plain "C" or "POSIX" locale, a UTF-8
// locale instead, so that any file name given on the command line can be decoded and shown.
void setLocale() {
    const char* pName = setlocale(LC_ALL, "");
    const char* pCtype = setlocale(LC_CTYPE, nullptr);
    if (pName == nullptr || pCtype == nullptr || strcmp(pCtype, "C") == 0 ||
        strcmp(pCtype, "POSIX") == 0) {
        if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
            setlocale(LC_CTYPE, "C.utf8");
        }
    }
}

} // namespace

int main(int argc, char* argv[]) {
    // A reader that goes away (kalvex image.bin | head) must cost the output, never the card:
    // without this, the next write to the closed pipe would end the run between an erase and
    // the programming of the half. Writes then fail quietly and the run goes on, as on Windows.
    signal(SIGPIPE, SIG_IGN);
    setLocale();
    std::vector<std::vector<wchar_t>> wide;
    wide.resize(size_t(argc));
    std::vector<wchar_t*> pointers(size_t(argc) + 1, nullptr);
    for (int i = 0; i < argc; ++i) {
        mbstate_t state{};
        const char* p = argv[i];
        size_t n = mbsrtowcs(nullptr, &p, 0, &state);
        if (n == size_t(-1)) {
            platformPrint(L"*** Argument %d cannot be decoded in the current locale\n", i);
            platformFlush();
            return -1;
        }
        wide[size_t(i)].assign(n + 1, L'\0');
        p = argv[i];
        state = mbstate_t{};
        mbsrtowcs(wide[size_t(i)].data(), &p, n, &state);
        pointers[size_t(i)] = wide[size_t(i)].data();
    }
    int status = wmain(argc, pointers.data());
    platformFlush();
    return status;
}
