// platform_hash on Linux: OpenSSL's one-shot EVP digest.
#include <openssl/evp.h>

#include "platform_hash.h"

bool platformSha256(const void* pData, size_t size, uint8_t* pDigest) {
    static const uint8_t kEmpty = 0;
    unsigned int length = 0;
    // A null pData is replaced by a valid address; its size is then 0, so kEmpty is never read.
    if (EVP_Digest(pData != nullptr ? pData : &kEmpty, size, pDigest, &length, EVP_sha256(),
                   nullptr) != 1) {
        return false;
    }
    return length == PLATFORM_SHA256_BYTES;
}
