// platform_report: the files and facts of the OS that kalvexall's records need, the same on
// Windows and Linux:
//
//   - the report: appended whole lines only, under an exclusive lock of the file, each line
//     one write handed to the disk, a short write cut back, the system's own text of a failure;
//   - a card's log: created new, written through with each chunk, readable by others while it
//     is written;
//   - a private read-only copy of the image that every kalvex of a run reads, locked while
//     its run is alive, and the copies of runs that were killed removed;
//   - the host's DNS name, the system's Windows folder and whether a name lies in it, the
//     console's width and height, random bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The report opened for reading and appending (created when missing, never truncated): -1
// with the system's text when it cannot be opened.
intptr_t platformReportOpen(const std::wstring& name, std::wstring* pError);

// Appends one line (`line` ends with "\n") under an exclusive lock of the file, held by any
// kalvexall of the host, and hands it to the disk. A file whose last line has no newline gets
// one first. A write that falls short is cut back: the file then ends where it ended before.
// True, or false with the system's text ("No space left on device"). While another process
// holds the lock, `waiting` (when given) is called with true after one second of waiting, then
// with false after each further look at the lock (some 20 times a second) until it comes.
// Without bFlush the line is written but not handed to the disk: platformReportFlush does that
// for every such line.
bool platformReportAppend(intptr_t file, const std::string& line, std::wstring* pError,
                          const std::function<void(bool bFirst)>& waiting = {}, bool bFlush = true);

// Hands every line written to the disk: true, or false with the system's text.
bool platformReportFlush(intptr_t file, std::wstring* pError);

void platformReportClose(intptr_t file);

// A card's log file, made new: -1 when it cannot be made, with *pbExists when a file of that
// name exists, and the system's text.
intptr_t platformLogCreate(const std::wstring& name, bool* pbExists, std::wstring* pError);

// Writes the bytes to the log at once (no buffer of the process): true, or false with the
// system's text.
bool platformLogWrite(intptr_t file, const void* pData, size_t length, std::wstring* pError);

// Hands the log to the disk and closes it: true, or false with the system's text.
bool platformLogClose(intptr_t file, std::wstring* pError);

// Removes a file; true when it is gone.
bool platformLogRemove(const std::wstring& name);

// Writes `length` bytes into a new read-only file "image.bin" in a new folder "kalvexall-..."
// of the system's temporary folder that only this user may use; its full name in *pName.
// Before the image, the folder gets a file "lock" that this process keeps locked until
// platformRemovePrivateImage: the folder of a run that is alive is always locked. First the
// folders that runs of this user left there when they were killed are removed: those whose
// lock no process holds. False with the system's text, or (Linux) when the temporary folder's
// name is not valid text in the current locale: kalvex could not be given the copy's name.
bool platformPrivateImage(const void* pData, size_t length, std::wstring* pName,
                          std::wstring* pError);

// Removes the copy that platformPrivateImage made, its lock and its folder.
void platformRemovePrivateImage(const std::wstring& name);

// The host's DNS host name (not the NetBIOS name); empty when unknown.
std::wstring platformDnsHostName();

// The system's Windows folder without a trailing separator ("C:\Windows"), the system's own
// (on a terminal server not a user's private one); empty on Linux.
std::wstring platformWindowsFolder();

// True when the name is the system's Windows folder or lies in it, however it is written
// (relative, "\\?\", '/', "..", other case, through a link or a short name to a part that
// exists); false on Linux.
bool platformInWindowsFolder(const std::wstring& name);

// The width of the console (terminal) of standard output in columns; 0 when unknown.
unsigned platformConsoleWidth();

// The height of the console (terminal) of standard output in rows: the rows that it shows at
// once (on Windows the console window's, not its screen buffer's); 0 when unknown.
unsigned platformConsoleRows();

// `count` random bytes from the system as lower-case hex; false when the system gives none.
bool platformRandomHex(size_t count, std::string* pHex);
