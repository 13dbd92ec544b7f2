// sim: the card's flash and chip state files, mapped shared.
#include "sim_mapped_file.h"

#include <vector>

#if !defined(_WIN32)
#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "flash_chip.h"
#include "sim_mapping_guard.h"
#include "sim_os_file.h"
#include "sim_temporary.h"
#include "sim_text.h"
#include "sim_whole_file.h"

namespace fs = std::filesystem;

namespace torvensim {

namespace {

// A new flash file of `size` erased bytes at `file`, unless one appeared there meanwhile.
// The bytes go to a temporary file first, so that a process killed while creating it never
// leaves a flash file of the right size that is not erased; `whileCreating` (when given) is
// called once its first MiB is written.
SimProblem createErased(const fs::path& file, uint64_t size,
                        const std::function<void()>& whileCreating, std::string& error) {
    TemporaryFile temporary;
    SimProblem problem = temporary.create(file, error);
    if (problem != SimProblem::None) {
        return problem;
    }
    const std::vector<char> erased(0x100000, static_cast<char>(0xFF));
    for (uint64_t done = 0; problem == SimProblem::None && done < size;) {
        const size_t chunk =
            static_cast<size_t>(size - done < erased.size() ? size - done : erased.size());
        problem = writeAll(temporary.out(), file, erased.data(), chunk, error);
        if (done == 0 && whileCreating) {
            whileCreating();
        }
        done += chunk;
    }
    if (problem == SimProblem::None && !temporary.out().close()) {
        problem = SimProblem::FileError;
        error = describe(file, problem, "cannot write");
    }
    bool exists = false;
    if (problem == SimProblem::None) {
        problem = temporary.moveInto(file, false, exists, error);
    }
    return problem; // a temporary file not put into place is removed with `temporary`
}

} // namespace

SimProblem FlashFile::open(const fs::path& file, uint64_t size, bool create, std::string& error,
                           const std::function<void()>& whileCreating) {
    close();
    OsFile flash;
    SimProblem problem = openFile(file, Access::ReadWrite, flash, error);
    if (problem == SimProblem::Missing) {
        if (!create) {
            return SimProblem::Missing;
        }
        problem = createErased(file, size, whileCreating, error);
        if (problem == SimProblem::None) {
            problem = openFile(file, Access::ReadWrite, flash, error);
        }
        if (problem == SimProblem::Missing) {
            problem = SimProblem::Replaced;
            error = describe(file, problem, "");
        }
    }
    if (problem != SimProblem::None) {
        return problem;
    }
    uint64_t actual = 0;
#if defined(_WIN32)
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(flash.get(), &length)) {
        error = describe(file, SimProblem::FileError, "cannot size: " + osText(GetLastError()));
        return SimProblem::FileError;
    }
    actual = static_cast<uint64_t>(length.QuadPart);
#else
    struct stat info {};
    if (fstat(flash.get(), &info) != 0) {
        error = describe(file, SimProblem::FileError, "cannot size: " + osText(errno));
        return SimProblem::FileError;
    }
    actual = static_cast<uint64_t>(info.st_size);
#endif
    if (actual != size) {
        error = pathUtf8(file) + ": wrong size: holds " + std::to_string(actual) +
                " bytes, the flash is configured with " + std::to_string(size);
        return SimProblem::WrongSize;
    }
    uint64_t identity[2] = {};
    if (!identityOf(flash.get(), identity)) {
        error = describe(file, SimProblem::FileError, "cannot inspect");
        return SimProblem::FileError;
    }
#if defined(_WIN32)
    HANDLE mapping = CreateFileMappingW(flash.get(), nullptr, PAGE_READWRITE, 0, 0, nullptr);
    if (mapping == nullptr) {
        error = describe(file, SimProblem::FileError, "cannot map: " + osText(GetLastError()));
        return SimProblem::FileError;
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
    const DWORD code = GetLastError();
    CloseHandle(mapping);
    if (view == nullptr) {
        error = describe(file, SimProblem::FileError, "cannot map: " + osText(code));
        return SimProblem::FileError;
    }
#else
    void* view = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED,
                      flash.get(), 0);
    if (view == MAP_FAILED) {
        error = describe(file, SimProblem::FileError, "cannot map: " + osText(errno));
        return SimProblem::FileError;
    }
#endif
    guard_ = guardMapping(view, size);
    if (guard_ < 0) {
#if defined(_WIN32)
        UnmapViewOfFile(view);
#else
        munmap(view, static_cast<size_t>(size));
#endif
        error =
            describe(file, SimProblem::FileError, "cannot guard the mapping against truncation");
        return SimProblem::FileError;
    }
    data_ = static_cast<uint8_t*>(view);
    size_ = size;
    file_ = file;
#if defined(_WIN32)
    handle_ = reinterpret_cast<intptr_t>(flash.release());
#else
    handle_ = flash.release();
#endif
    identity_[0] = identity[0];
    identity_[1] = identity[1];
    return SimProblem::None;
}

SimProblem FlashFile::checkWhole(std::string& error) const {
    if (data_ == nullptr) {
        return SimProblem::None;
    }
    uint64_t actual = size_;
#if defined(_WIN32)
    LARGE_INTEGER length{};
    if (GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &length)) {
        actual = static_cast<uint64_t>(length.QuadPart);
    }
#else
    struct stat info {};
    if (fstat(static_cast<int>(handle_), &info) == 0) {
        actual = static_cast<uint64_t>(info.st_size);
    }
#endif
    if (mappingLost(guard_) || actual != size_) {
        error = describe(file_, SimProblem::Truncated, "");
        return SimProblem::Truncated;
    }
    return SimProblem::None;
}

SimProblem FlashFile::checkStillThere(std::string& error) const {
    if (data_ == nullptr) {
        return SimProblem::None;
    }
    const SimProblem whole = checkWhole(error);
    if (whole != SimProblem::None) {
        return whole;
    }
    bool gone = false;
#if defined(_WIN32)
    // A file removed while open stays at its name until its last handle is closed.
    FILE_STANDARD_INFO standard{};
    gone = GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(handle_), FileStandardInfo,
                                        &standard, sizeof standard) &&
           standard.DeletePending;
#endif
    uint64_t atPath[2] = {};
    if (gone || !identityAt(file_, atPath) || atPath[0] != identity_[0] ||
        atPath[1] != identity_[1]) {
        error = describe(file_, SimProblem::Replaced, "");
        return SimProblem::Replaced;
    }
    return SimProblem::None;
}

void FlashFile::close() {
    if (data_ == nullptr) {
        return;
    }
    const bool lost = unguardMapping(guard_);
    guard_ = -1;
#if defined(_WIN32)
    if (lost) {
        VirtualFree(data_, 0, MEM_RELEASE);
    } else {
        UnmapViewOfFile(data_);
    }
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
#else
    (void)lost; // anonymous memory or the file's, munmap takes either
    munmap(data_, static_cast<size_t>(size_));
    ::close(static_cast<int>(handle_));
#endif
    data_ = nullptr;
    size_ = 0;
    handle_ = -1;
    file_.clear();
}

SimProblem openChipStateFile(FlashFile& mapping, const fs::path& file, std::string& note,
                             std::string& error) {
    SimProblem problem = mapping.open(file, sizeof(ChipState), false, error);
    if (problem != SimProblem::Missing && problem != SimProblem::WrongSize) {
        return problem;
    }
    if (problem == SimProblem::WrongSize) {
        note = pathUtf8(file) + " is not a chip state of this simulator: the chip starts at "
                                "power-up";
    }
    // A new or replaced file holds zeros, which the chip takes as power-up.
    error.clear();
    problem = writeFileAtomically(file, std::string(sizeof(ChipState), '\0'), error);
    if (problem != SimProblem::None) {
        return problem;
    }
    return mapping.open(file, sizeof(ChipState), false, error);
}

} // namespace torvensim
