// kalvexall: the release guard of a production line: /expect pins the image by its SHA-256,
// /models the models of the cards that it is for. Both are read before any card is probed;
// the digest is held against the bytes read once, before any record, log or card is touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform_hash.h"
#include "sample_args.h"

struct KALVEXALL_GUARD {
    bool bExpect = false;
    uint8_t expected[PLATFORM_SHA256_BYTES] = {};
    std::string expectedText; // in lower case, as sha256sum prints it
    bool bModels = false;
    std::vector<uint32_t> models; // each a code of kalvex's models table, each once
};

// Reads /expect and /models from the parsed options. False after the line that refuses one: a
// value that is no SHA-256, a list that is no list of model codes, a code that kalvex does not
// support, a code listed twice.
bool kalvexallReadGuard(const SAMPLE_OPTION* pOption, KALVEXALL_GUARD* pGuard);

// The image's digest is the one of /expect (true without /expect); else false after the line
// that names the file and both digests.
bool kalvexallImageIsExpected(const KALVEXALL_GUARD& guard, const std::wstring& shownName,
                              const uint8_t* pDigest, bool bAudit);
