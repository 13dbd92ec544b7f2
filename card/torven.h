// The card maker's driver library (torven.dll): handles, status codes, the four records the
// utility reads and the ten functions it calls. Only what the utility passes and relies on
// is fixed here; every field not named is reserved, and the records' sizes are this
// project's choice. The simulated library in sim/ implements exactly this interface.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#if defined(TORVEN_BUILDING_LIBRARY)
#define TORVEN_API __declspec(dllexport)
#else
#define TORVEN_API __declspec(dllimport)
#endif
#else
#define TORVEN_API __attribute__((visibility("default")))
#endif

// Opaque card handle; 0 (null) means that no card is open.
typedef void* TORVEN_HANDLE;

// 32-bit status of every driver call and of the utility's own functions; 0 is success.
typedef uint32_t TORVEN_STATUS;

#define TORVEN_STATUS_SUCCESS 0u
#define TORVEN_STATUS_NO_MEMORY 259u      // image buffer allocation failed
#define TORVEN_STATUS_NO_DEVICE 261u      // no card has that index or serial number
#define TORVEN_STATUS_FILE_NOT_FOUND 262u // image file cannot be opened
#define TORVEN_STATUS_HARDWARE_ERROR 263u // flash erase or program error
#define TORVEN_STATUS_IO_ERROR 265u       // seeking, sizing or reading the image failed

// UTF-16 code unit of the library's wide text inside records (wchar_t is 32 bits on Linux,
// so records use char16_t on both platforms).
typedef char16_t TORVEN_UTF16;

typedef struct TORVEN_CARD_INFO {
    uint32_t SerialNumber; // 0x00
    uint32_t Reserved04;
    uint32_t Model; // 0x08: model code
    uint32_t Reserved0C;
    uint32_t NumDmaEngine; // 0x10
    uint32_t Reserved14[3];
    uint32_t NumWindow; // 0x20
    uint32_t Reserved24[7];
} TORVEN_CARD_INFO;

typedef struct TORVEN_FLASH_INFO {
    TORVEN_UTF16 TypeName[32]; // 0x00: NUL-terminated UTF-16 text within the first 64 bytes
    uint64_t Size;             // 0x40: flash size in bytes
    uint64_t Reserved48[7];
} TORVEN_FLASH_INFO;

typedef struct TORVEN_FLASH_BLOCK_INFO {
    uint64_t BlockStart;  // 0x00: flash byte location of the block's first byte
    uint64_t BlockLength; // 0x08: in bytes
    uint64_t Reserved10[2];
} TORVEN_FLASH_BLOCK_INFO;

typedef struct TORVEN_DEVICE_STATUS {
    uint32_t WindowErrors;       // 0x00: bit i: window i timeout
    uint32_t DmaErrors;          // 0x04: bit i: DMA engine i I/O bus timeout
    uint32_t DirectMasterErrors; // 0x08: bit 0: bus timeout, bit 1: bad transaction
    uint32_t Reserved0C[3];
    uint64_t ModelSpecificErrors; // 0x18
} TORVEN_DEVICE_STATUS;

static_assert(offsetof(TORVEN_CARD_INFO, SerialNumber) == 0x00, "SerialNumber at 0x00");
static_assert(offsetof(TORVEN_CARD_INFO, Model) == 0x08, "Model at 0x08");
static_assert(offsetof(TORVEN_CARD_INFO, NumDmaEngine) == 0x10, "NumDmaEngine at 0x10");
static_assert(offsetof(TORVEN_CARD_INFO, NumWindow) == 0x20, "NumWindow at 0x20");
static_assert(sizeof(TORVEN_UTF16) == 2, "library text is UTF-16");
static_assert(offsetof(TORVEN_FLASH_INFO, TypeName) == 0x00, "TypeName at 0x00");
static_assert(offsetof(TORVEN_FLASH_INFO, Size) == 0x40, "Size at 0x40");
static_assert(offsetof(TORVEN_FLASH_BLOCK_INFO, BlockStart) == 0x00, "BlockStart at 0x00");
static_assert(offsetof(TORVEN_FLASH_BLOCK_INFO, BlockLength) == 0x08, "BlockLength at 0x08");
static_assert(offsetof(TORVEN_DEVICE_STATUS, WindowErrors) == 0x00, "WindowErrors at 0x00");
static_assert(offsetof(TORVEN_DEVICE_STATUS, DmaErrors) == 0x04, "DmaErrors at 0x04");
static_assert(offsetof(TORVEN_DEVICE_STATUS, DirectMasterErrors) == 0x08,
              "DirectMasterErrors at 0x08");
static_assert(offsetof(TORVEN_DEVICE_STATUS, ModelSpecificErrors) == 0x18,
              "ModelSpecificErrors at 0x18");

extern "C" {

// Opens card `index`.
TORVEN_API TORVEN_STATUS TORVEN_Open(uint32_t index, TORVEN_HANDLE* phCard);

// Opens card `index`; `bProbe` is 1 when probing for a serial number; `flags` is 0.
// 261 (TORVEN_STATUS_NO_DEVICE): no card has that index.
TORVEN_API TORVEN_STATUS TORVEN_OpenEx(uint32_t index, uint32_t bProbe, uint32_t flags,
                                       TORVEN_HANDLE* phCard);

TORVEN_API TORVEN_STATUS TORVEN_Close(TORVEN_HANDLE hCard);

TORVEN_API TORVEN_STATUS TORVEN_GetCardInfo(TORVEN_HANDLE hCard, TORVEN_CARD_INFO* pInfo);

// Wide text for any status; `bLongText` 1 gives the full sentence used in messages.
TORVEN_API const wchar_t* TORVEN_GetStatusStringW(TORVEN_STATUS status, uint32_t bLongText);

// Maps `length` bytes of register window `window` from `offset`; stores the address of the
// window's first byte in *ppAddress.
TORVEN_API TORVEN_STATUS TORVEN_MapWindow(TORVEN_HANDLE hCard, uint32_t window, uint64_t offset,
                                          uint64_t length, void** ppAddress);

TORVEN_API TORVEN_STATUS TORVEN_GetFlashInfoW(TORVEN_HANDLE hCard, uint32_t flash,
                                              TORVEN_FLASH_INFO* pInfo);

// The block that holds flash byte `location`; its length is above 0.
TORVEN_API TORVEN_STATUS TORVEN_GetFlashBlockInfo(TORVEN_HANDLE hCard, uint32_t flash,
                                                  uint64_t location,
                                                  TORVEN_FLASH_BLOCK_INFO* pInfo);

// Optional: looked up by name at run time.
TORVEN_API TORVEN_STATUS TORVEN_GetDeviceStatus(TORVEN_HANDLE hCard, uint32_t flags,
                                                TORVEN_DEVICE_STATUS* pStatus, uint32_t* pbError);
TORVEN_API TORVEN_STATUS TORVEN_ClearDeviceErrors(TORVEN_HANDLE hCard);

typedef TORVEN_STATUS (*TORVEN_GET_DEVICE_STATUS_FN)(TORVEN_HANDLE, uint32_t, TORVEN_DEVICE_STATUS*,
                                                     uint32_t*);
typedef TORVEN_STATUS (*TORVEN_CLEAR_DEVICE_ERRORS_FN)(TORVEN_HANDLE);

} // extern "C"
