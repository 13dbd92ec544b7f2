// sim: the one place where the simulator converts between UTF-8 (files, messages, the command
// line of torvensim) and UTF-16 or wide text (flash type names, Windows paths and arguments).
// Built on utfcpp; nothing here is hand-decoded.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace torvensim {

// UTF-8 of `text`; an unpaired surrogate becomes U+FFFD.
std::string utf8FromUtf16(const std::u16string& text);

// UTF-8 of a NUL-terminated wide text (UTF-16 on Windows, UTF-32 on Linux); a unit that is no
// character becomes U+FFFD.
std::string utf8FromWide(const wchar_t* text);

// `utf8` as UTF-16; false when it is not well-formed UTF-8.
bool utf16FromUtf8(const std::string& utf8, std::u16string& text);

// Offset of the first byte of `text` that does not start well-formed UTF-8 (no overlong forms,
// no surrogates, nothing above U+10FFFF, no cut sequence), or npos when it is all well-formed.
size_t invalidUtf8At(const std::string& text);

// A path as UTF-8, for messages and files.
std::string pathUtf8(const std::filesystem::path& path);

} // namespace torvensim
