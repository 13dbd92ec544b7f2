// fuzz: what every target shares: the quiet start-up (stdout to /dev/null, a UTF-8 locale)
// and the decoding of the fuzzer's bytes into wide texts, as UTF-8 or as 16-bit units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// Sends standard output to /dev/null (the framework prints a line for nearly every input) and
// selects a UTF-8 character type, as the Linux entry point does.
void quietStart();

// Decodes `size` bytes as UTF-8; a byte that starts no valid sequence becomes U+FFFD. NUL
// bytes are kept as characters.
std::wstring decodeUtf8(const uint8_t* data, size_t size);

// Decodes `size` bytes as little-endian 16-bit units, one wide character each, lone
// surrogates included; an odd last byte is one unit of its own.
std::wstring decodeUnits16(const uint8_t* data, size_t size);

// Decodes with the form that `utf16` selects.
std::wstring decode(const uint8_t* data, size_t size, bool utf16);

// Splits `text` at its zero characters into the pieces between them (empty ones included).
std::vector<std::wstring> splitAtZero(const std::wstring& text);

// Stops the run: a broken invariant is a finding like a sanitizer report.
[[noreturn]] void fail(const char* what);

} // namespace fuzz
