// platform_hash on Windows: CNG's SHA-256 provider (the system's bcrypt.dll), fed in pieces
// because BCryptHashData takes a 32-bit length.
#include "platform_bcrypt.h"
#include "platform_hash.h"

// Opens the provider, creates a hash, feeds it the data and finishes it; bDone carries the first
// failure past the remaining steps to the common cleanup.
bool platformSha256(const void* pData, size_t size, uint8_t* pDigest) {
    const PLATFORM_BCRYPT* pBcrypt = platformBcrypt();
    BCRYPT_ALG_HANDLE hAlgorithm = nullptr;
    if (pBcrypt == nullptr || !BCRYPT_SUCCESS(pBcrypt->pOpenAlgorithmProvider(
                                  &hAlgorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        return false;
    }
    // Stays null when creation fails, which the cleanup tests.
    BCRYPT_HASH_HANDLE hHash = nullptr;
    bool bDone =
        BCRYPT_SUCCESS(pBcrypt->pCreateHash(hAlgorithm, &hHash, nullptr, 0, nullptr, 0, 0));
    const uint8_t* pNext = static_cast<const uint8_t*>(pData);
    size_t left = size;
    while (bDone && left > 0) {
        // At most 1 GiB a piece, so the length fits a ULONG: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
        // With size 0 the loop is skipped and pData is not used.
        const ULONG piece = left > 0x40000000 ? 0x40000000UL : static_cast<ULONG>(left);
        bDone = BCRYPT_SUCCESS(pBcrypt->pHashData(hHash, const_cast<PUCHAR>(pNext), piece, 0));
        pNext += piece;
        left -= piece;
    }
    if (bDone) {
        bDone = BCRYPT_SUCCESS(
            pBcrypt->pFinishHash(hHash, pDigest, static_cast<ULONG>(PLATFORM_SHA256_BYTES), 0));
    }
    // Reached on success and failure alike; the hash goes before the provider it was created from.
    if (hHash != nullptr) {
        pBcrypt->pDestroyHash(hHash);
    }
    pBcrypt->pCloseAlgorithmProvider(hAlgorithm, 0);
    return bDone;
}
