// platform_bcrypt (Windows): the functions of the system's own bcrypt.dll that the programs
// use (SHA-256, random bytes), loaded at run time from the system folder only. An imported
// bcrypt.dll is not one of the libraries that Windows always takes from the system (its
// "known DLLs"): the loader would look for it in the program's folder first, where an
// elevated program must not take a library that someone else could put there.
#pragma once

#include <windows.h>

#include <bcrypt.h>

struct PLATFORM_BCRYPT {
    decltype(&BCryptOpenAlgorithmProvider) pOpenAlgorithmProvider;
    decltype(&BCryptCloseAlgorithmProvider) pCloseAlgorithmProvider;
    decltype(&BCryptCreateHash) pCreateHash;
    decltype(&BCryptHashData) pHashData;
    decltype(&BCryptFinishHash) pFinishHash;
    decltype(&BCryptDestroyHash) pDestroyHash;
    decltype(&BCryptGenRandom) pGenRandom;
};

// The functions, loaded once; null when the system's bcrypt.dll or one of them is missing.
const PLATFORM_BCRYPT* platformBcrypt();
