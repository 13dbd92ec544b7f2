// platform_report on Linux: flock, O_APPEND writes cut back with ftruncate, fsync, mkdtemp,
// TIOCGWINSZ, getrandom; see platform_report.h.
#include "platform_report.h"

#include "platform_hex.h"
#include "platform_spawn.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes all bytes at the descriptor's position (the end, with O_APPEND); 0 or the errno of
// the write that failed (ENOSPC for a write that could store nothing more).
int writeAll(int fd, const char* pData, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, pData, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return ENOSPC;
        }
        pData += n;
        length -= size_t(n);
    }
    return 0;
}

} // namespace

intptr_t platformReportOpen(const std::wstring& name, std::wstring* pError) {
    const int fd = open(spawnSystemText(name).c_str(),
                        O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        *pError = spawnErrorText(errno);
    }
    return fd;
}

bool platformReportAppend(intptr_t file, const std::string& line, std::wstring* pError) {
    const int fd = static_cast<int>(file);
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            *pError = spawnErrorText(errno);
            return false;
        }
    }
    int error = 0;
    struct stat info = {};
    if (fstat(fd, &info) != 0) {
        error = errno;
    }
    std::string bytes;
    if (error == 0 && info.st_size > 0) {
        char last = '\n';
        const ssize_t n = pread(fd, &last, 1, info.st_size - 1);
        if (n != 1) {
            error = n < 0 ? errno : EIO;
        } else if (last != '\n') {
            bytes = "\n";
        }
    }
    bytes += line;
    if (error == 0) {
        error = writeAll(fd, bytes.data(), bytes.size());
        if (error != 0) {
            // The file ends where it ended before this line.
            while (ftruncate(fd, info.st_size) != 0 && errno == EINTR) {
            }
        } else if (fsync(fd) != 0) {
            error = errno;
        }
    }
    flock(fd, LOCK_UN);
    if (error != 0) {
        *pError = spawnErrorText(error);
        return false;
    }
    return true;
}

void platformReportClose(intptr_t file) {
    if (file >= 0) {
        close(static_cast<int>(file));
    }
}

intptr_t platformLogCreate(const std::wstring& name, bool* pbExists, std::wstring* pError) {
    const int fd = open(spawnSystemText(name).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    *pbExists = fd < 0 && errno == EEXIST;
    if (fd < 0) {
        *pError = spawnErrorText(errno);
    }
    return fd;
}

bool platformLogWrite(intptr_t file, const void* pData, size_t length, std::wstring* pError) {
    const int error = writeAll(static_cast<int>(file), static_cast<const char*>(pData), length);
    if (error != 0) {
        *pError = spawnErrorText(error);
        return false;
    }
    return true;
}

bool platformLogClose(intptr_t file, std::wstring* pError) {
    const int fd = static_cast<int>(file);
    bool bOk = true;
    if (fsync(fd) != 0) {
        *pError = spawnErrorText(errno);
        bOk = false;
    }
    if (close(fd) != 0 && bOk) {
        *pError = spawnErrorText(errno);
        bOk = false;
    }
    return bOk;
}

bool platformLogRemove(const std::wstring& name) {
    return unlink(spawnSystemText(name).c_str()) == 0 || errno == ENOENT;
}

bool platformPrivateImage(const void* pData, size_t length, std::wstring* pName,
                          std::wstring* pError) {
    const char* pTemp = getenv("TMPDIR");
    std::string folder = (pTemp != nullptr && *pTemp == '/' ? pTemp : "/tmp");
    folder += "/kalvexall-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
        *pError = spawnErrorText(errno);
        return false;
    }
    const std::string name = folder + "/image.bin";
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0400);
    int error = fd < 0 ? errno : 0;
    if (error == 0) {
        error = writeAll(fd, static_cast<const char*>(pData), length);
        if (close(fd) != 0 && error == 0) {
            error = errno;
        }
    }
    if (error != 0) {
        unlink(name.c_str());
        rmdir(folder.c_str());
        *pError = spawnErrorText(error);
        return false;
    }
    *pName = spawnWideText(name);
    return true;
}

void platformRemovePrivateImage(const std::wstring& name) {
    const std::string path = spawnSystemText(name);
    unlink(path.c_str());
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        rmdir(path.substr(0, slash).c_str());
    }
}

std::wstring platformDnsHostName() {
    char name[HOST_NAME_MAX + 2] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return L"";
    }
    return spawnWideText(name);
}

std::wstring platformWindowsFolder() {
    return L"";
}

unsigned platformConsoleWidth() {
    struct winsize size = {};
    if (ioctl(1, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

bool platformRandomHex(size_t count, std::string* pHex) {
    std::string bytes(count, '\0');
    size_t got = 0;
    while (got < count) {
        const ssize_t n = getrandom(bytes.data() + got, count - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        got += size_t(n);
    }
    pHex->assign(2 * count, '0');
    platformHexDigits(reinterpret_cast<const uint8_t*>(bytes.data()), count, pHex->data());
    return true;
}
