// sim: the simulator directory's files: location, configuration, locks, flash mappings.
#include "sim_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace torvensim {

namespace {

#if defined(_WIN32)
// The first call asks only for the size, which counts the terminating null, and the second returns
// the length without it. A six-character value therefore gives needed 7 and length 6. If the
// variable grew between the two calls, length comes back as at least needed and the value is
// treated as unset. An empty value also counts as unset.
bool environment(const wchar_t* name, std::wstring& value) {
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) {
        return false;
    }
    std::vector<wchar_t> buffer(needed);
    const DWORD length = GetEnvironmentVariableW(name, buffer.data(), needed);
    if (length == 0 || length >= needed) {
        return false;
    }
    value.assign(buffer.data(), length);
    return !value.empty();
}

std::string lastError() {
    return "Windows error " + std::to_string(static_cast<unsigned long>(GetLastError()));
}

unsigned long processId() {
    return static_cast<unsigned long>(GetCurrentProcessId());
}
#else
// An empty variable counts as unset, so a true result guarantees at least one character in value.
// simulatorDirectory relies on this when it looks at value[0].
bool environment(const char* name, std::string& value) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return false;
    }
    value = text;
    return true;
}

// Reads errno, so it has to run before another call can overwrite it. Where a cleanup call comes
// first, as in CardLock::acquire, the code is saved beforehand instead.
std::string lastError() {
    return std::strerror(errno);
}

unsigned long processId() {
    return static_cast<unsigned long>(getpid());
}
#endif

// Appends to the full name, so card0.flash in process 1234 becomes card0.flash.1234.tmp. The
// process id keeps two simulators from writing the same temporary file, and staying in the
// target's directory keeps the later rename within one file system.
fs::path temporaryName(const fs::path& file) {
    fs::path name = file;
    name += "." + std::to_string(processId()) + ".tmp";
    return name;
}

// Puts a finished temporary file in place of the target, overwriting one that exists. On failure
// the temporary file is still there, and the caller has to remove it.
bool replaceFile(const fs::path& from, const fs::path& to, std::string& error) {
#if defined(_WIN32)
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        error = "cannot rename " + pathUtf8(from) + ": " + lastError();
        return false;
    }
#else
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        error = "cannot rename " + pathUtf8(from) + ": " + lastError();
        return false;
    }
#endif
    return true;
}

} // namespace

// The first usable variable wins, and TORVEN_SIM_DIR is taken as it stands, without a torven-sim
// subdirectory. Nothing is created here; loadSimulator does that. The error already carries the
// program prefix and a newline, unlike those of the file helpers.
bool simulatorDirectory(fs::path& dir, std::string& error) {
#if defined(_WIN32)
    std::wstring value;
    if (environment(L"TORVEN_SIM_DIR", value)) {
        dir = fs::path(value);
        return true;
    }
    if (environment(L"LOCALAPPDATA", value)) {
        dir = fs::path(value) / L"torven-sim";
        return true;
    }
    error = "torven-sim: neither TORVEN_SIM_DIR nor LOCALAPPDATA is set\n";
    return false;
#else
    std::string value;
    if (environment("TORVEN_SIM_DIR", value)) {
        dir = fs::path(value);
        return true;
    }
    // A relative XDG_STATE_HOME is ignored and the search goes on to HOME, as the XDG base
    // directory rules require absolute paths.
    if (environment("XDG_STATE_HOME", value) && value[0] == '/') {
        dir = fs::path(value) / "torven-sim";
        return true;
    }
    if (environment("HOME", value)) {
        dir = fs::path(value) / ".local" / "state" / "torven-sim";
        return true;
    }
    error = "torven-sim: neither TORVEN_SIM_DIR, XDG_STATE_HOME nor HOME is set\n";
    return false;
#endif
}

// The extension is given without its dot: index 0 and "lock" give card0.lock.
fs::path cardFile(const fs::path& dir, uint32_t index, const char* extension) {
    return dir / ("card" + std::to_string(index) + "." + extension);
}

bool readWholeFile(const fs::path& file, std::string& contents) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    // For an empty file this sets the fail bit on text, not on in, so an empty file reads as empty
    // contents and success.
    text << in.rdbuf();
    contents = text.str();
    return !in.bad();
}

// Readers of the target see either the old contents or the complete new ones, because the data
// reaches the final name only by a rename. Each failure path removes the temporary file and leaves
// the target as it was.
bool writeFileAtomically(const fs::path& file, const std::string& contents, std::string& error) {
    const fs::path temporary = temporaryName(file);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << contents;
        // Closing flushes the buffer, so a write that fails only at that point, such as on a full
        // disk, still shows in the check below. The file must also be closed before it is removed
        // or renamed on Windows.
        out.close();
        if (!out) {
            error = "cannot write " + pathUtf8(temporary);
            // A separate error code keeps a failed removal from throwing or hiding the write
            // error.
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return false;
        }
    }
    if (!replaceFile(temporary, file, error)) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    }
    return true;
}

// Prepares the directory and fills config from cards.toml. A directory that already exists is not
// an error. On failure, error holds complete lines ready to print, each with the program prefix
// and a newline.
bool loadSimulator(const fs::path& dir, SimConfig& config, std::string& error) {
    std::error_code failure;
    fs::create_directories(dir, failure);
    if (failure) {
        error = "torven-sim: cannot create the simulator directory " + pathUtf8(dir) + ": " +
                failure.message() + "\n";
        return false;
    }
    const fs::path file = dir / "cards.toml";
    std::string text;
    if (!fs::exists(file, failure)) {
        // A first run writes a configuration with one default card. The same text then goes
        // through parseConfig below, so created and existing files take one path.
        text = cardsTomlText({CardConfig{}});
        std::string why;
        if (!writeFileAtomically(file, text, why)) {
            error = "torven-sim: cannot create " + pathUtf8(file) + ": " + why + "\n";
            return false;
        }
    } else if (!readWholeFile(file, text)) {
        error = "torven-sim: cannot read " + pathUtf8(file) + "\n";
        return false;
    }
    if (!parseConfig(text, pathUtf8(file), config, error)) {
        // Each line names the file, the line and the key; say who refused it.
        std::string lines;
        // The parser may report several problems, one per line, and each line gets its own prefix.
        std::istringstream in(error);
        for (std::string line; std::getline(in, line);) {
            lines += "torven-sim: invalid configuration: " + line + "\n";
        }
        error = lines;
        return false;
    }
    return true;
}

// Append mode adds to what earlier runs logged. The caller supplies the newlines, and a failure to
// open or write is ignored, so logging cannot stop the simulator.
void appendLog(const fs::path& dir, const std::string& lines) {
    std::ofstream out(dir / "sim.log", std::ios::binary | std::ios::app);
    out << lines;
}

// Gives one "key: value" line per counter in the order of the table, for example "erases: 3". A
// new counter appears in the output only once it has a row here.
std::string statsText(const Counters& counters) {
    std::string text;
    const std::pair<const char*, uint64_t> items[] = {
        {"register_writes", counters.registerWrites},
        {"register_reads", counters.registerReads},
        {"status_reads", counters.statusReads},
        {"erases", counters.erases},
        {"buffered_programs", counters.bufferedPrograms},
        {"words_programmed", counters.wordsProgrammed},
        {"protocol_violations", counters.protocolViolations},
        {"chip_sequence_errors", counters.chipSequenceErrors},
        {"commands_while_busy", counters.commandsWhileBusy},
        {"overprogrammed_bits", counters.overprogrammedBits},
    };
    for (const auto& [key, value] : items) {
        text += std::string(key) + ": " + std::to_string(value) + "\n";
    }
    return text;
}

// Never waits: a lock held elsewhere gives InUse at once and leaves error untouched, while Failed
// sets it. Any lock this object already held is dropped first, so after InUse or Failed it holds
// none. The operating system frees the lock when the process ends, so a leftover lock file does
// not block the next run.
CardLock::Result CardLock::acquire(const fs::path& file, std::string& error) {
    release();
#if defined(_WIN32)
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = "cannot open " + pathUtf8(file) + ": " + lastError();
        return Result::Failed;
    }
    OVERLAPPED where{};
    // Locks one byte at offset 0. Windows allows a range beyond the end of the file, so the empty
    // file that OPEN_ALWAYS creates will do.
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
        // Saved first, because CloseHandle may change the last error.
        const DWORD code = GetLastError();
        CloseHandle(handle);
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
            return Result::InUse;
        }
        error = "cannot lock " + pathUtf8(file) + ": Windows error " +
                std::to_string(static_cast<unsigned long>(code));
        return Result::Failed;
    }
    handle_ = reinterpret_cast<intptr_t>(handle);
#else
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open " + pathUtf8(file) + ": " + lastError();
        return Result::Failed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may change errno.
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) {
            return Result::InUse;
        }
        error = "cannot lock " + pathUtf8(file) + ": " + std::strerror(code);
        return Result::Failed;
    }
    handle_ = fd;
#endif
    return Result::Locked;
}

// Does nothing when no lock is held, so it can be called repeatedly.
void CardLock::release() {
    if (handle_ == kNone) {
        return;
    }
#if defined(_WIN32)
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    OVERLAPPED where{};
    // The range has to match the one locked in acquire: one byte at offset 0.
    UnlockFileEx(handle, 0, 1, 0, &where);
    CloseHandle(handle);
#else
    flock(static_cast<int>(handle_), LOCK_UN);
    ::close(static_cast<int>(handle_));
#endif
    handle_ = kNone;
}

// Maps the file for reading and writing, after dropping any earlier mapping. Missing is returned
// only when create is false, and leaves error untouched; Failed and WrongSize set it. An existing
// file of another size is reported and not altered. Unless the result is Mapped, the object holds
// no mapping.
FlashFile::Result FlashFile::open(const fs::path& file, uint64_t size, bool create,
                                  std::string& error) {
    close();
    std::error_code failure;
    if (!fs::exists(file, failure)) {
        if (!create) {
            return Result::Missing;
        }
        // Erased contents go to a temporary file first, so that a process killed while
        // creating it never leaves a flash file of the right size that is not erased.
        const fs::path temporary = temporaryName(file);
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            // One block of 1 MiB with all bits set, the erased state of flash.
            const std::vector<char> erased(0x100000, static_cast<char>(0xFF));
            // Writes whole blocks, so a size of 0x800000 takes eight passes. The file comes out at
            // exactly size only for multiples of 0x100000. The test of out ends the loop at the
            // first failed write.
            for (uint64_t done = 0; out && done < size; done += erased.size()) {
                out.write(erased.data(), static_cast<std::streamsize>(erased.size()));
            }
            out.close();
            if (!out) {
                error = "cannot create " + pathUtf8(temporary);
                fs::remove(temporary, failure);
                return Result::Failed;
            }
        }
        if (!replaceFile(temporary, file, error)) {
            fs::remove(temporary, failure);
            return Result::Failed;
        }
    }
#if defined(_WIN32)
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = "cannot open " + pathUtf8(file) + ": " + lastError();
        return Result::Failed;
    }
    LARGE_INTEGER actual{};
    if (!GetFileSizeEx(handle, &actual)) {
        error = "cannot size " + pathUtf8(file) + ": " + lastError();
        CloseHandle(handle);
        return Result::Failed;
    }
    if (static_cast<uint64_t>(actual.QuadPart) != size) {
        error = pathUtf8(file) + " holds " + std::to_string(actual.QuadPart) +
                " bytes, but the flash is configured with " + std::to_string(size);
        CloseHandle(handle);
        return Result::WrongSize;
    }
    // Zero for both size halves means the current file size, which was just checked against size.
    HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    // The mapping object keeps the file open, and the view in turn keeps the mapping object, so
    // both handles can be closed early and close() has only the view to undo.
    CloseHandle(handle);
    if (mapping == nullptr) {
        error = "cannot map " + pathUtf8(file) + ": " + lastError();
        return Result::Failed;
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
    CloseHandle(mapping);
    if (view == nullptr) {
        error = "cannot map " + pathUtf8(file) + ": " + lastError();
        return Result::Failed;
    }
#else
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + pathUtf8(file) + ": " + lastError();
        return Result::Failed;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        error = "cannot size " + pathUtf8(file) + ": " + lastError();
        ::close(fd);
        return Result::Failed;
    }
    // Checked before mapping, since touching pages beyond the end of a shorter file would raise
    // SIGBUS.
    if (static_cast<uint64_t>(info.st_size) != size) {
        error = pathUtf8(file) + " holds " + std::to_string(info.st_size) +
                " bytes, but the flash is configured with " + std::to_string(size);
        ::close(fd);
        return Result::WrongSize;
    }
    void* view =
        mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (view == MAP_FAILED) {
        error = "cannot map " + pathUtf8(file) + ": " + lastError();
        return Result::Failed;
    }
#endif
    data_ = static_cast<uint8_t*>(view);
    size_ = size;
    return Result::Mapped;
}

// Does nothing without a mapping. Pointers into the mapped data are invalid afterwards.
void FlashFile::close() {
    if (data_ == nullptr) {
        return;
    }
#if defined(_WIN32)
    UnmapViewOfFile(data_);
#else
    // munmap needs the length that was mapped, which is why open stores size_.
    munmap(data_, static_cast<size_t>(size_));
#endif
    data_ = nullptr;
    size_ = 0;
}

// Maps a ChipState kept in a file, starting from all zero bytes when the file is new or has the
// wrong size. The contents of a file with the right size are kept as they are. note is set only
// when an existing file is discarded, so the caller can tell that from a failure.
FlashFile::Result openChipStateFile(FlashFile& mapping, const fs::path& file, std::string& note,
                                    std::string& error) {
    const std::string zeros(sizeof(ChipState), '\0');
    std::error_code failure;
    if (!fs::exists(file, failure) && !writeFileAtomically(file, zeros, error)) {
        return FlashFile::Result::Failed;
    }
    // create is false because open would fill a new file with 0xFF, whereas this state starts from
    // zeros.
    FlashFile::Result result = mapping.open(file, sizeof(ChipState), false, error);
    if (result == FlashFile::Result::WrongSize) {
        note = pathUtf8(file) + " is not a chip state of this simulator: the chip starts at "
                                "power-up";
        // The size mismatch is handled here and described in note, so its text must not remain in
        // error if the second attempt succeeds.
        error.clear();
        if (!writeFileAtomically(file, zeros, error)) {
            return FlashFile::Result::Failed;
        }
        result = mapping.open(file, sizeof(ChipState), false, error);
    }
    return result;
}

} // namespace torvensim
