// platform_hash: the SHA-256 of a buffer, from the system's own implementation (CNG's
// BCrypt on Windows, OpenSSL's libcrypto on Linux), for the programs that fingerprint an
// image. Kept apart from `platform` so that kalvex itself links no hash library.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PLATFORM_SHA256_BYTES = 32;
constexpr size_t PLATFORM_SHA256_HEX_CHARS = 2 * PLATFORM_SHA256_BYTES; // without terminator

// The SHA-256 digest of `size` bytes at pData (pData may be null when size is 0) into
// pDigest: true, or false when the system's hash could not be used (pDigest undefined).
bool platformSha256(const void* pData, size_t size, uint8_t* pDigest);

// The digest as sha256sum prints it: 64 lower-case hexadecimal digits and a terminator,
// into pText of at least PLATFORM_SHA256_HEX_CHARS + 1 wide characters.
void platformSha256Text(const uint8_t* pDigest, wchar_t* pText);

// Reads a SHA-256 as a release states it: exactly 64 hexadecimal digits, either case, nothing
// before or after them. True with the digest in pDigest (PLATFORM_SHA256_BYTES), false for any
// other text (pDigest unchanged); pText may be null.
bool platformParseSha256(const wchar_t* pText, uint8_t* pDigest);
