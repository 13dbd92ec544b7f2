// The system's SHA-256 against the published test vectors, the sha256sum text form, and a
// digest read back from the text a release states.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform_hash.h"

namespace {

// Each hash is checked as text: digestText runs platformSha256 over a buffer and
// platformSha256Text over the result, so a wrong digest and a wrong text form both fail the
// comparison. The parsing test goes the other way, from text through platformParseSha256 to bytes,
// and uses platformSha256Text to turn them back into something comparable. The tests share no
// state, and each table entry is traced by its name.
std::wstring digestText(const void* pData, size_t size) {
    uint8_t digest[PLATFORM_SHA256_BYTES];
    EXPECT_TRUE(platformSha256(pData, size, digest));
    // The extra element holds the terminating null, by which the returned std::wstring finds its
    // end.
    wchar_t text[PLATFORM_SHA256_HEX_CHARS + 1];
    platformSha256Text(digest, text);
    return text;
}

struct VECTOR {
    const char* pName;
    // A std::string carries its own length, so the million-byte message can be built in place and
    // the empty one has size 0.
    std::string data;
    const wchar_t* pDigest;
};

TEST(PlatformHash, KnownVectors) {
    const VECTOR vectors[] = {
        {"empty", "", L"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         L"248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"million a", std::string(1000000, 'a'),
         L"cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const VECTOR& v : vectors) {
        SCOPED_TRACE(v.pName);
        EXPECT_EQ(digestText(v.data.data(), v.data.size()), v.pDigest);
    }
}

TEST(PlatformHash, EmptyWithoutBuffer) {
    // A null pointer with size 0 must succeed and give the same digest as the empty string.
    EXPECT_EQ(digestText(nullptr, 0),
              L"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(PlatformHash, EveryByteValue) {
    // All 256 byte values, high ones included, so a signed-char slip shows.
    std::vector<uint8_t> bytes(256);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    EXPECT_EQ(digestText(bytes.data(), bytes.size()),
              L"40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880");
}

struct DIGEST_TEXT {
    const char* pName;
    const wchar_t* pText;
    bool bValid;
};

// A digest read from its text gives that text back in sha256sum's form; anything but 64
// hexadecimal digits is refused and leaves the digest alone.
TEST(PlatformHash, DigestFromItsText) {
    const wchar_t kDigits[] = L"40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880";
    // The refused 0x, g and colon texts are all 64 characters long, so only a check of each
    // character can refuse them. In ASCII, the colon follows 9 and g follows f, which catches a
    // range check that goes one too far.
    const DIGEST_TEXT cases[] = {
        {"lower case", kDigits, true},
        {"upper case", L"40AFF2E9D2D8922E47AFD4648E6967497158785FBD1DA870E7110266BF944880", true},
        {"mixed case", L"40aFF2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880", true},
        {"one digit short", L"40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf94488",
         false},
        {"one digit more", L"40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf9448800",
         false},
        {"a blank after", L"40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880 ",
         false},
        {"a blank before", L" 40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880",
         false},
        {"with 0x", L"0x40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf9448", false},
        {"a g", L"40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf94488g", false},
        {"a colon", L"40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf94488:", false},
        {"sha256sum line",
         L"40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880  a.bin", false},
        {"empty", L"", false},
        {"null", nullptr, false},
    };
    for (const DIGEST_TEXT& c : cases) {
        SCOPED_TRACE(c.pName);
        uint8_t digest[PLATFORM_SHA256_BYTES];
        // A known fill makes a partial write by a refused parse visible, since each byte left
        // alone prints as 5a.
        for (uint8_t& b : digest) {
            b = 0x5A;
        }
        EXPECT_EQ(platformParseSha256(c.pText, digest), c.bValid);
        wchar_t text[PLATFORM_SHA256_HEX_CHARS + 1];
        platformSha256Text(digest, text);
        std::wstring untouched;
        for (size_t i = 0; i < PLATFORM_SHA256_BYTES; ++i) {
            untouched += L"5a";
        }
        // Upper and mixed case must also come back as the lower-case kDigits.
        EXPECT_EQ(std::wstring(text), c.bValid ? std::wstring(kDigits) : untouched);
    }
}

} // namespace
