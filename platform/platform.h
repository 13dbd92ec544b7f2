// platform: everything that differs between Windows and Linux, behind small functions, so
// that the utility's own code reads the same on both.
//
//   - wide formatted output to standard output (never to the error stream), its flush, and
//     whether it is a console;
//   - the environment lookup that reports a value's size before reading it;
//   - opening a file by its wide name, and 64-bit seek and tell on it;
//   - a new file created exclusively, written, made durable and renamed into place;
//   - the host's monotonic clock;
//   - finding an already loaded module and a function in it by name;
//   - copying the driver library's UTF-16 text into the platform's wide characters.
//
// The Linux entry point (main_linux.cpp) sets the locale, decodes argv and calls wmain.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Formats like wprintf and writes the text to standard output. On Windows the text goes to
// the console as UTF-16, or as UTF-8 through the C runtime's text-mode stdout (so "\n"
// becomes "\r\n") when output is redirected; on Linux it is encoded for the locale, and a
// character the locale cannot encode is written as '?'. Use "%ls" for wide strings,
// "%u"/"%x" for 32-bit and "%llu"/"%llx" for 64-bit values. Returns the number of wide
// characters formatted, or -1 when the format could not be rendered.
int platformPrint(const wchar_t* format, ...);
int platformPrintV(const wchar_t* format, va_list args);

// Flushes standard output.
void platformFlush();

// 1 when standard output is a console (on Linux a terminal), where a line that ends in a
// carriage return is overwritten by the next; 0 for a file, a pipe or the null device.
int platformOutputIsConsole();

// Looks up an environment variable as GetEnvironmentVariableW does. With a null buffer, or
// one too small, returns the size that the value needs in wide characters, terminator
// included, and writes nothing. Otherwise copies the value with its terminator and returns
// its length without the terminator. Returns 0 when the variable is not set.
uint32_t platformGetEnvironment(const wchar_t* pName, wchar_t* pBuffer, uint32_t size);

// Opens a file by its wide name with a C stdio mode ("rb"); null on failure.
FILE* platformOpenFile(const wchar_t* pFileName, const char* pMode);

// 64-bit seek (origin SEEK_SET, SEEK_CUR or SEEK_END; 0 on success) and tell (-1 on failure).
int platformSeek(FILE* pFile, int64_t offset, int origin);
int64_t platformTell(FILE* pFile);

// Why a file operation failed, as a message names it.
enum PLATFORM_FILE_ERROR {
    PLATFORM_FILE_OK = 0,
    PLATFORM_FILE_EXISTS,    // something of that name exists already
    PLATFORM_FILE_NO_FOLDER, // the folder of the name does not exist or is no folder
    PLATFORM_FILE_DENIED,    // access denied (rights, a read-only medium, a file in use)
    PLATFORM_FILE_NO_SPACE,  // no space left on the disk
    PLATFORM_FILE_FAILED,    // any other failure
};

// Creates a file of that name that did not exist (never an existing file, never through a
// link) and opens it for writing in binary; null with *pError set when it cannot.
FILE* platformCreateFile(const wchar_t* pFileName, int* pError);

// Writes `length` bytes; 0, or -1 with *pError set.
int platformWriteFile(FILE* pFile, const void* pData, size_t length, int* pError);

// Hands what the file has buffered to the system and waits until it is on the disk; 0, or -1
// with *pError set. The file stays open.
int platformSyncFile(FILE* pFile, int* pError);

// Renames the file `pFrom` to `pTo` in the same folder. Without bReplace an entry of the name
// `pTo` is never replaced: the rename fails with PLATFORM_FILE_EXISTS. The new name is on the
// disk when it returns 0; -1 with *pError set otherwise.
int platformRenameFile(const wchar_t* pFrom, const wchar_t* pTo, int32_t bReplace, int* pError);

// Removes a file; 0, or -1 when it cannot.
int platformRemoveFile(const wchar_t* pFileName);

// 1 when something of that name exists (a file, a folder, a link, even a broken one), else 0.
int platformFileExists(const wchar_t* pFileName);

// 1 when the name (through links) is something other than a regular file that opening for
// reading could block on or misread: a folder, a FIFO, a socket, a device. 0 for a regular
// file and for a name that does not exist.
int platformIsSpecialFile(const wchar_t* pFileName);

// 1 when the name is that of a folder (through a link, too), else 0.
int platformIsFolder(const wchar_t* pFileName);

// The length of the folder part of a file name, its last separator included; 0 for a name in
// the working folder.
size_t platformFolderLength(const wchar_t* pFileName);

// While a name is set, an interruption of the process (SIGINT, SIGTERM and SIGHUP on Linux,
// each unless the process was started to ignore it; the console's Ctrl-C, Ctrl-Break, close,
// logoff and shutdown events on Windows) removes that file before the process ends as the
// interruption ends it. One name at a time; null clears it. A name that
// cannot be kept (too long, not encodable) is not removed.
void platformRemoveOnInterrupt(const wchar_t* pFileName);

// A number that differs from process to process and from call to call, for the names of
// temporary files.
uint32_t platformUniqueNumber();

// The host's monotonic clock in nanoseconds from an arbitrary start; it never goes back and
// does not follow changes of the wall clock.
uint64_t platformMonotonicNs();

// Finds a module that the process has already loaded, by its base name without extension
// ("torven" finds torven.dll on Windows and libtorven.so on Linux). Loads nothing and takes
// no reference. Null when the module is not loaded.
void* platformFindModule(const wchar_t* pModuleName);

// Finds an exported function of a module found with platformFindModule. Null when absent.
void* platformFindFunction(void* pModule, const char* pFunctionName);

// Copies NUL-terminated UTF-16 text of at most `count` units from the driver library into
// wide characters, always terminating `pOut` (`outCount` wide characters, at least 1).
void platformWideFromUtf16(const char16_t* pText, size_t count, wchar_t* pOut, size_t outCount);
