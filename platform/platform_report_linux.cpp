// platform_report on Linux: flock, O_APPEND writes cut back with ftruncate, fsync, mkdtemp,
// the image copy's folder locked with flock and those of dead runs found with opendir,
// TIOCGWINSZ, getrandom; see platform_report.h.
#include "platform_report.h"

#include "platform_hex.h"
#include "platform_spawn.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <thread>

#include <dirent.h>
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

// Takes the exclusive lock of the report: at once when it is free, else by looking again at
// growing intervals (at most 50 ms apart), saying so through `waiting` from the first second
// on. 0 or the errno of a lock that failed.
int lockReport(int fd, const std::function<void(bool bFirst)>& waiting) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point begun = Clock::now();
    auto pause = std::chrono::milliseconds(1);
    bool bSaid = false;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return errno;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
        if (waiting && Clock::now() - begun >= std::chrono::seconds(1)) {
            waiting(!bSaid);
            bSaid = true;
        }
    }
}

// The names in a folder of a private image copy.
const char kImageName[] = "image.bin";
const char kLockName[] = "lock";
const char kFolderPrefix[] = "kalvexall-";

// The lock of this process's own copy, held from before its image is written until it is
// removed.
int ownLock = -1;

// The temporary folder: TMPDIR when it is an absolute name, else /tmp.
std::string temporaryFolder() {
    const char* pTemp = getenv("TMPDIR");
    return pTemp != nullptr && *pTemp == '/' ? pTemp : "/tmp";
}

// Removes the folders of private copies in `temp` that runs of this user left behind: a
// folder of this user whose lock file no process holds (its run was killed, or the host went
// down). The folder of a live run is locked; one without a lock file (an older kalvexall's, or
// one made this instant) is left alone, and so is anything but a copy's two files.
void removeDeadCopies(const std::string& temp) {
    DIR* pDir = opendir(temp.c_str());
    if (pDir == nullptr) {
        return;
    }
    const int tempFd = dirfd(pDir);
    for (dirent* pEntry = readdir(pDir); pEntry != nullptr; pEntry = readdir(pDir)) {
        const std::string name = pEntry->d_name;
        if (name.rfind(kFolderPrefix, 0) != 0) {
            continue;
        }
        const int folder =
            openat(tempFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) {
            continue;
        }
        struct stat info = {};
        const int lock = fstat(folder, &info) == 0 && info.st_uid == geteuid()
                             ? openat(folder, kLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                             : -1;
        // The image first: a folder whose image cannot be removed keeps its lock file, and is
        // looked at again by the next run.
        if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0 &&
            (unlinkat(folder, kImageName, 0) == 0 || errno == ENOENT)) {
            unlinkat(folder, kLockName, 0);
            unlinkat(tempFd, name.c_str(), AT_REMOVEDIR);
        }
        if (lock >= 0) {
            close(lock);
        }
        close(folder);
    }
    closedir(pDir);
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

bool platformReportAppend(intptr_t file, const std::string& line, std::wstring* pError,
                          const std::function<void(bool bFirst)>& waiting, bool bFlush) {
    const int fd = static_cast<int>(file);
    const int lockError = lockReport(fd, waiting);
    if (lockError != 0) {
        *pError = spawnErrorText(lockError);
        return false;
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
        } else if (bFlush && fsync(fd) != 0) {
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

bool platformReportFlush(intptr_t file, std::wstring* pError) {
    if (fsync(static_cast<int>(file)) != 0) {
        *pError = spawnErrorText(errno);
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
    const std::string temp = temporaryFolder();
    // kalvex takes the copy's name as text: a folder whose name does not decode in the locale
    // would reach it with '?' for its bytes, and every card would fail to load its image.
    if (spawnSystemText(spawnWideText(temp)) != temp) {
        *pError = L"the temporary folder " + spawnWideText(temp) +
                  L" is not valid text in the current locale, so kalvex could not be given the "
                  L"copy's name: set TMPDIR to a folder whose name is valid text";
        return false;
    }
    removeDeadCopies(temp);
    std::string folder = temp + "/" + kFolderPrefix + "XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
        *pError = spawnErrorText(errno);
        return false;
    }
    const std::string lockName = folder + "/" + kLockName;
    const std::string newLockName = lockName + ".new";
    const std::string name = folder + "/" + kImageName;
    // The lock first: from the moment the image is there, its folder shows a live run. It is
    // made under another name and locked before it takes its own, so no other run ever finds
    // it unlocked.
    int lock =
        open(newLockName.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    int error = lock < 0 ? errno : 0;
    if (error == 0 && flock(lock, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
    }
    if (error == 0 && rename(newLockName.c_str(), lockName.c_str()) != 0) {
        error = errno;
    }
    int fd = -1;
    if (error == 0) {
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0400);
        error = fd < 0 ? errno : 0;
    }
    if (error == 0) {
        error = writeAll(fd, static_cast<const char*>(pData), length);
        if (close(fd) != 0 && error == 0) {
            error = errno;
        }
    }
    if (error != 0) {
        unlink(name.c_str());
        unlink(lockName.c_str());
        unlink(newLockName.c_str());
        if (lock >= 0) {
            close(lock);
        }
        rmdir(folder.c_str());
        *pError = spawnErrorText(error);
        return false;
    }
    ownLock = lock;
    *pName = spawnWideText(name);
    return true;
}

void platformRemovePrivateImage(const std::wstring& name) {
    const std::string path = spawnSystemText(name);
    unlink(path.c_str());
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        const std::string folder = path.substr(0, slash);
        unlink((folder + "/" + kLockName).c_str());
        if (ownLock >= 0) {
            close(ownLock);
            ownLock = -1;
        }
        rmdir(folder.c_str());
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

bool platformInWindowsFolder(const std::wstring& /*name*/) {
    return false;
}

unsigned platformConsoleWidth() {
    struct winsize size = {};
    if (ioctl(1, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

unsigned platformConsoleRows() {
    struct winsize size = {};
    if (ioctl(1, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_row;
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
