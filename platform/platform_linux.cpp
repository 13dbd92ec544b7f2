// Linux side of the OS shims.
#include "platform.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform_common.inc"

namespace {

// Encodes wide text for the locale of LC_CTYPE; a character that it cannot encode is '?'.
void writeOutput(const wchar_t* pText, size_t length) {
    char out[4096];
    size_t used = 0;
    mbstate_t state{};
    for (size_t i = 0; i < length; ++i) {
        if (used + MB_LEN_MAX > sizeof out) {
            fwrite(out, 1, used, stdout);
            used = 0;
        }
        size_t n = wcrtomb(out + used, pText[i], &state);
        if (n == size_t(-1)) {
            state = mbstate_t{};
            out[used++] = '?';
        } else {
            used += n;
        }
    }
    fwrite(out, 1, used, stdout);
}

// Narrow form of a wide text in the locale's encoding; false when it cannot be encoded.
bool narrow(const wchar_t* pText, std::string& out) {
    mbstate_t state{};
    const wchar_t* p = pText;
    size_t n = wcsrtombs(nullptr, &p, 0, &state);
    if (n == size_t(-1)) {
        return false;
    }
    out.assign(n, '\0');
    p = pText;
    state = mbstate_t{};
    wcsrtombs(out.data(), &p, n, &state);
    return true;
}

} // namespace

int platformOutputIsConsole() {
    return isatty(STDOUT_FILENO) != 0 ? 1 : 0;
}

uint32_t platformGetEnvironment(const wchar_t* pName, wchar_t* pBuffer, uint32_t size) {
    std::string name;
    if (!narrow(pName, name)) {
        return 0;
    }
    const char* pValue = getenv(name.c_str());
    if (pValue == nullptr) {
        return 0;
    }
    // A value that does not decode in the locale is taken byte by byte (Latin-1), so that it
    // is never lost or reported as absent.
    std::wstring wide;
    mbstate_t state{};
    const char* p = pValue;
    size_t n = mbsrtowcs(nullptr, &p, 0, &state);
    if (n == size_t(-1)) {
        for (const char* q = pValue; *q != '\0'; ++q) {
            wide.push_back(wchar_t(static_cast<unsigned char>(*q)));
        }
    } else {
        wide.assign(n, L'\0');
        p = pValue;
        state = mbstate_t{};
        mbsrtowcs(wide.data(), &p, n, &state);
    }
    if (wide.size() + 1 > UINT32_MAX) {
        return 0;
    }
    uint32_t needed = uint32_t(wide.size() + 1);
    if (pBuffer == nullptr || size < needed) {
        return needed;
    }
    wmemcpy(pBuffer, wide.c_str(), needed);
    return needed - 1;
}

FILE* platformOpenFile(const wchar_t* pFileName, const char* pMode) {
    std::string name;
    if (!narrow(pFileName, name)) {
        errno = EILSEQ;
        return nullptr;
    }
    return fopen(name.c_str(), pMode);
}

int platformSeek(FILE* pFile, int64_t offset, int origin) {
    return fseeko(pFile, off_t(offset), origin) == 0 ? 0 : -1;
}

int64_t platformTell(FILE* pFile) {
    return int64_t(ftello(pFile));
}

namespace {

int fileErrorOf(int error) {
    switch (error) {
    case EEXIST:
        return PLATFORM_FILE_EXISTS;
    case ENOENT:
    case ENOTDIR:
        return PLATFORM_FILE_NO_FOLDER;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
        return PLATFORM_FILE_DENIED;
    case ENOSPC:
    case EDQUOT:
        return PLATFORM_FILE_NO_SPACE;
    default:
        return PLATFORM_FILE_FAILED;
    }
}

int fileErrorOfErrno(int error) {
    return error != 0 ? fileErrorOf(error) : PLATFORM_FILE_FAILED;
}

// The folder of a file name, where its directory entry lives.
std::string folderOf(const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : name.substr(0, slash);
}

} // namespace

FILE* platformCreateFile(const wchar_t* pFileName, int* pError) {
    std::string name;
    if (!narrow(pFileName, name)) {
        *pError = PLATFORM_FILE_FAILED;
        return nullptr;
    }
    // O_EXCL with O_CREAT fails on any existing entry, a symbolic link included.
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        *pError = fileErrorOf(errno);
        return nullptr;
    }
    FILE* pFile = fdopen(fd, "wb");
    if (pFile == nullptr) {
        *pError = fileErrorOf(errno);
        close(fd);
        unlink(name.c_str());
        return nullptr;
    }
    return pFile;
}

int platformSyncFile(FILE* pFile, int* pError) {
    errno = 0;
    if (fflush(pFile) != 0 || fsync(fileno(pFile)) != 0) {
        *pError = fileErrorOfErrno(errno);
        return -1;
    }
    return 0;
}

int platformRenameFile(const wchar_t* pFrom, const wchar_t* pTo, int32_t bReplace, int* pError) {
    std::string from;
    std::string to;
    if (!narrow(pFrom, from) || !narrow(pTo, to)) {
        *pError = PLATFORM_FILE_FAILED;
        return -1;
    }
    int result = 0;
    if (bReplace != 0) {
        result = rename(from.c_str(), to.c_str());
    } else {
        result = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the no-replace rename: a hard link is refused by an
            // existing name just the same.
            result = link(from.c_str(), to.c_str());
            if (result == 0) {
                unlink(from.c_str());
            }
        }
    }
    if (result != 0) {
        *pError = fileErrorOf(errno);
        return -1;
    }
    // The new entry itself is on the disk once its folder is.
    const int folder = open(folderOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return 0;
}

int platformRemoveFile(const wchar_t* pFileName) {
    std::string name;
    if (!narrow(pFileName, name)) {
        return -1;
    }
    return unlink(name.c_str()) == 0 ? 0 : -1;
}

int platformFileExists(const wchar_t* pFileName) {
    std::string name;
    struct stat info;
    return narrow(pFileName, name) && lstat(name.c_str(), &info) == 0 ? 1 : 0;
}

int platformIsFolder(const wchar_t* pFileName) {
    std::string name;
    struct stat info;
    return narrow(pFileName, name) && stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? 1
                                                                                              : 0;
}

size_t platformFolderLength(const wchar_t* pFileName) {
    const wchar_t* pSlash = wcsrchr(pFileName, L'/');
    return pSlash == nullptr ? 0 : size_t(pSlash - pFileName) + 1;
}

namespace {

// The file that an interruption removes, encoded beforehand: the handler may call no more
// than unlink, signal and raise.
char interruptFile[PATH_MAX];
volatile sig_atomic_t bInterruptFileSet = 0;

void removeOnInterrupt(int signalNumber) {
    if (bInterruptFileSet != 0) {
        unlink(interruptFile);
    }
    // The default action ends the process as the signal would have ended it.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

} // namespace

void platformRemoveOnInterrupt(const wchar_t* pFileName) {
    static bool bInstalled = false;
    bInterruptFileSet = 0;
    std::string name;
    if (pFileName == nullptr || !narrow(pFileName, name) || name.size() >= sizeof interruptFile) {
        return;
    }
    memcpy(interruptFile, name.c_str(), name.size() + 1);
    bInterruptFileSet = 1;
    if (!bInstalled) {
        bInstalled = true;
        struct sigaction action = {};
        action.sa_handler = removeOnInterrupt;
        sigemptyset(&action.sa_mask);
        sigaddset(&action.sa_mask, SIGINT);
        sigaddset(&action.sa_mask, SIGTERM);
        sigaddset(&action.sa_mask, SIGHUP);
        for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction previous = {};
            // A signal that the process was started to ignore stays ignored.
            if (sigaction(signalNumber, nullptr, &previous) == 0 &&
                previous.sa_handler != SIG_IGN) {
                sigaction(signalNumber, &action, nullptr);
            }
        }
    }
}

namespace {

// What sets one process's temporary names apart from another's: its id and the time.
uint64_t uniqueSeed() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return uint64_t(getpid()) << 32 ^ uint64_t(now.tv_nsec) ^ uint64_t(now.tv_sec) << 20;
}

} // namespace

int platformIsSpecialFile(const wchar_t* pFileName) {
    std::string name;
    struct stat st = {};
    if (!narrow(pFileName, name) || stat(name.c_str(), &st) != 0) {
        return 0;
    }
    return S_ISREG(st.st_mode) ? 0 : 1;
}

uint64_t platformMonotonicNs() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

void* platformFindModule(const wchar_t* pModuleName) {
    std::string name;
    if (!narrow(pModuleName, name)) {
        return nullptr;
    }
    std::string file = "lib" + name + ".so";
    void* pModule = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (pModule != nullptr) {
        // RTLD_NOLOAD still counts a reference; give it back at once, as GetModuleHandleW
        // takes none. The module stays loaded, since the program that asks links it.
        dlclose(pModule);
    }
    return pModule;
}

void* platformFindFunction(void* pModule, const char* pFunctionName) {
    if (pModule == nullptr) {
        return nullptr;
    }
    return dlsym(pModule, pFunctionName);
}

void platformWideFromUtf16(const char16_t* pText, size_t count, wchar_t* pOut, size_t outCount) {
    size_t o = 0;
    for (size_t i = 0; i < count && pText[i] != 0 && o + 1 < outCount; ++i) {
        char32_t c = pText[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && pText[i + 1] >= 0xDC00 &&
            pText[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(pText[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        pOut[o++] = wchar_t(c);
    }
    pOut[o] = L'\0';
}
