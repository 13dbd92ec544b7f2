// sim: the temporary files of the simulator directory, locked while their writer lives.
#include "sim_temporary.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <system_error>
#include <vector>

#include "sim_lock.h"
#include "sim_text.h"

namespace fs = std::filesystem;

namespace torvensim {

namespace {

// The byte that a writer locks: far past the end of any file of the directory, so that on
// Windows, where a locked byte cannot be written through another handle, the writer's own
// handle writes every byte of the file.
constexpr uint64_t kLockedByte = uint64_t(1) << 40;

constexpr size_t kSuffixDigits = 16;

// 64 random bits for the name of a temporary file, so that no other user can plant anything
// at it beforehand.
std::string randomSuffix() {
    static std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{
            device(),
            device(),
            device(),
            device(),
            static_cast<unsigned>(processId()),
            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
        return std::mt19937_64(seed);
    }();
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(engine()));
    return text;
}

bool sameFile(const uint64_t a[2], const uint64_t b[2]) {
    return a[0] == b[0] && a[1] == b[1];
}

bool digitsOnly(const std::string& text, size_t from, size_t to) {
    if (from >= to) {
        return false;
    }
    for (size_t i = from; i < to; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// cards.toml, or card<N>.flash, .chip or .stats.
bool isSimulatorFileName(const std::string& name) {
    if (name == "cards.toml") {
        return true;
    }
    const size_t dot = name.find('.');
    if (name.compare(0, 4, "card") != 0 || dot == std::string::npos || !digitsOnly(name, 4, dot)) {
        return false;
    }
    const std::string extension = name.substr(dot + 1);
    return extension == "flash" || extension == "chip" || extension == "stats";
}

} // namespace

TemporaryFile::~TemporaryFile() {
    release();
}

SimProblem TemporaryFile::create(const fs::path& file, std::string& error) {
    release();
    SimProblem problem = SimProblem::FileError;
    for (int attempt = 0; attempt < 8; ++attempt) {
        path_ = file;
        path_ += "." + randomSuffix() + ".tmp";
        placed_ = false;
        bool existed = false;
        problem = openFile(path_, Access::CreateNew, out_, error, &existed);
        if (existed) {
            continue;
        }
        if (problem != SimProblem::None) {
            path_.clear();
            return problem == SimProblem::Missing ? SimProblem::FileError : problem;
        }
        // The lock has a handle of its own, so that the writer closes its handle, and sees what
        // the close reports, before the rename.
        problem = openFile(path_, Access::ReadWrite, lock_, error);
        if (problem != SimProblem::None && problem != SimProblem::Missing) {
            release();
            return problem;
        }
        OsError code = 0;
        const LockTry locked = problem == SimProblem::None
                                   ? tryLockByte(lock_.get(), kLockedByte, code)
                                   : LockTry::Held;
        if (locked == LockTry::Failed) {
            error = describe(path_, SimProblem::FileError, "cannot lock: " + osText(code));
            release();
            return SimProblem::FileError;
        }
        // Between its creation and the lock, another process may have taken the new file for a
        // leftover and removed it (or be about to): it is left to that process, and another
        // name tried.
        uint64_t written[2] = {};
        uint64_t lockedFile[2] = {};
        uint64_t atPath[2] = {};
        if (locked == LockTry::Locked && identityOf(out_.get(), written) &&
            identityOf(lock_.get(), lockedFile) && identityAt(path_, atPath) &&
            sameFile(written, lockedFile) && sameFile(written, atPath)) {
            return SimProblem::None;
        }
        if (locked == LockTry::Locked) {
            unlockByte(lock_.get(), kLockedByte);
        }
        lock_.close();
        out_.close();
        path_.clear();
        problem = SimProblem::FileError;
        error = describe(file, problem, "cannot create a temporary file beside it");
    }
    return problem;
}

SimProblem TemporaryFile::moveInto(const fs::path& to, bool replace, bool& exists,
                                   std::string& error) {
    const SimProblem problem = moveIntoPlace(path_, to, replace, exists, error);
    placed_ = problem == SimProblem::None && !exists;
    release();
    return problem;
}

// The file goes before its lock: no other process ever finds it unlocked while this one
// lives.
void TemporaryFile::release() {
    out_.close();
    if (!placed_ && !path_.empty()) {
        removeQuietly(path_);
    }
    if (lock_.get() != kInvalidNative) {
        unlockByte(lock_.get(), kLockedByte);
        lock_.close();
    }
    path_.clear();
    placed_ = false;
}

bool isTemporaryName(const std::string& name) {
    const std::string end = ".tmp";
    const size_t suffix = 1 + kSuffixDigits + end.size();
    if (name.size() <= suffix || name.compare(name.size() - end.size(), end.size(), end) != 0 ||
        name[name.size() - suffix] != '.') {
        return false;
    }
    for (size_t i = name.size() - suffix + 1; i < name.size() - end.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return isSimulatorFileName(name.substr(0, name.size() - suffix));
}

void removeLeftoverTemporaries(const fs::path& dir) {
    std::vector<fs::path> leftovers;
    std::error_code failure;
    for (fs::directory_iterator it(dir, failure); !failure && it != fs::directory_iterator();
         it.increment(failure)) {
        if (isTemporaryName(pathUtf8(it->path().filename()))) {
            leftovers.push_back(it->path());
        }
    }
    for (const fs::path& file : leftovers) {
        // openFile refuses a link and anything but a regular file of one name.
        OsFile open;
        std::string ignored;
        if (openFile(file, Access::ReadWrite, open, ignored) != SimProblem::None) {
            continue;
        }
        OsError code = 0;
        if (tryLockByte(open.get(), kLockedByte, code) != LockTry::Locked) {
            continue; // its writer lives, or the lock cannot be had: left alone
        }
        uint64_t locked[2] = {};
        uint64_t atPath[2] = {};
        if (identityOf(open.get(), locked) && identityAt(file, atPath) &&
            sameFile(locked, atPath)) {
            removeQuietly(file);
        }
        unlockByte(open.get(), kLockedByte);
    }
}

} // namespace torvensim
