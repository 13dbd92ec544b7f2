// platform_bcrypt: the system's bcrypt.dll, from the system folder only; see platform_bcrypt.h.
#include "platform_bcrypt.h"

namespace {

// Stores the export under the type of the field it is given; nothing checks that the name and the
// field belong together, so each pair must match.
template <typename Function> bool find(HMODULE module, const char* pName, Function* pFunction) {
    *pFunction = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, pName)));
    return *pFunction != nullptr;
}

} // namespace

const PLATFORM_BCRYPT* platformBcrypt() {
    // The static's initializer runs once, even when threads make the first call together. A
    // failure is kept as well: later calls return null without another attempt.
    static const PLATFORM_BCRYPT* pLoaded = []() -> const PLATFORM_BCRYPT* {
        static PLATFORM_BCRYPT functions = {};
        // The module is not freed on success, because the stored pointers lead into it.
        HMODULE module = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) {
            return nullptr;
        }
        // The chain stops at the first missing name and leaves the later fields null.
        const bool bAll =
            find(module, "BCryptOpenAlgorithmProvider", &functions.pOpenAlgorithmProvider) &&
            find(module, "BCryptCloseAlgorithmProvider", &functions.pCloseAlgorithmProvider) &&
            find(module, "BCryptCreateHash", &functions.pCreateHash) &&
            find(module, "BCryptHashData", &functions.pHashData) &&
            find(module, "BCryptFinishHash", &functions.pFinishHash) &&
            find(module, "BCryptDestroyHash", &functions.pDestroyHash) &&
            find(module, "BCryptGenRandom", &functions.pGenRandom);
        return bAll ? &functions : nullptr;
    }();
    return pLoaded;
}
