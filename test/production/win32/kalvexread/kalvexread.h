// kalvexread: the read-only companion of kalvex. It lists the cards of the host, tells what
// the flash chip says about itself against what the driver library reports, backs a flash
// half up to a file, verifies a file against a half (and that the rest of the half is erased)
// and gives the SHA-256 of the image that a half holds; it never changes a card.
#pragma once

#include <cstdint>

#include "flash_ops.h"
#include "kalvex.h"
#include "sample_args.h"
#include "update_steps.h"

// The utility's options, in the order of its option table: kalvex's first.
constexpr int KALVEXREAD_OPTION_INDEX = KALVEX_OPTION_INDEX;
constexpr int KALVEXREAD_OPTION_SN = KALVEX_OPTION_SN;
constexpr int KALVEXREAD_OPTION_FAILSAFE = KALVEX_OPTION_FAILSAFE;
constexpr int KALVEXREAD_OPTION_LENGTH = 3;
constexpr int KALVEXREAD_OPTION_OVERWRITE = 4;
constexpr int KALVEXREAD_OPTION_ERASED = 5;
constexpr int KALVEXREAD_OPTION_EXPECT = 6;
constexpr int KALVEXREAD_OPTION_COUNT = 7;

// Fills an all-zero argument record and the option table with the utility's command line:
// kalvex's options "index", "sn" and "failsafe", then "length", "overwrite", "erased" and
// "expect"; the command and an optional file; the framework's built-in SDK options switched
// off. Names the utility "kalvexread" for the framework's usage screen and messages.
void kalvexreadDeclareCommandLine(SAMPLE_ARGS* pArgs,
                                  SAMPLE_OPTION pOption[KALVEXREAD_OPTION_COUNT]);

// kalvexread's command line with its options (each with its value) wherever the operator
// typed them: into ppOrdered (room for argc + 2 entries, null-terminated) the program name,
// the options in the order typed, then a lone "-" and the command and its file, so that the
// framework, which takes options before the first other word only, parses them all. A lone
// prefix typed ends the options: the words after it stay the command's. An unknown option
// before the command stays an option for the framework to refuse; after it, a word that
// starts with a prefix is the command's (a path). An option whose value is missing ends the
// list there, for the framework's message. Returns the number of entries.
int kalvexreadOrderArguments(int argc, wchar_t* argv[], const SAMPLE_ARGS* pArgs,
                             wchar_t* ppOrdered[]);

// Checks the parsed command line against its command, opens the chosen card when the command
// needs one (the card stays open in hCard) and runs the command. Returns the exit status: 0,
// -1 for every failure and -2 when the card cannot be opened.
int kalvexreadRun(const SAMPLE_ARGS* pArgs, const SAMPLE_OPTION* pOption);

// The commands. Each returns 0 or -1; all but list require hCard to be open.
int kalvexreadList();
int kalvexreadIdentify(int32_t bFailsafe);
int kalvexreadDump(const wchar_t* pFileName, int32_t bFailsafe, uint32_t length,
                   int32_t bOverwrite);
// verify: the image against the half; with bErased the rest of the half past the image too,
// against erased bytes (0xFF).
int kalvexreadVerify(const wchar_t* pFileName, int32_t bFailsafe, int32_t bErased);
// check: kalvexreadCheckDecision; 0, -1 or 1.
int kalvexreadCheck(const wchar_t* pFileName, int32_t bFailsafe, const uint8_t* pExpected);

// The first steps of verify and check, as kalvex takes them: the card's half opened
// (kalvexOpenHalf) and the image loaded for it (kalvexLoadImage). 0 with the buffer (the
// caller releases it with free()), or -1 after the printed failure with nothing allocated.
int kalvexreadOpenImage(const wchar_t* pFileName, int32_t bFailsafe, KALVEX_HALF* pHalf,
                        uint8_t** ppImage, uint32_t* pSize);

// What check finds, as its exit status: kalvex will write the image; it will refuse it, or
// stop before it has erased the half; or it resets the chip first, which check does not do,
// and only then would know.
constexpr int KALVEXREAD_CHECK_READY = 0;
constexpr int KALVEXREAD_CHECK_REFUSED = -1;
constexpr int KALVEXREAD_CHECK_UNDECIDED = 1;

// check's decision with its lines, without the card opened or closed (requires hCard):
// KALVEXREAD_CHECK_READY, _REFUSED or _UNDECIDED. pExpected (may be null) is the SHA-256 that
// the file must have (/expect): a file of another digest is refused once it is loaded.
// *pbLayout (may be null) is set when the refusal is of what kalvex's erase and program passes
// would do with the driver's block records on the chip's own blocks (or of a chip whose blocks
// check cannot tell), which kalvex itself takes as they are: it gets through its erase pass all
// the same.
int kalvexreadCheckDecision(const wchar_t* pFileName, int32_t bFailsafe, const uint8_t* pExpected,
                            bool* pbLayout);

// `length` bytes of the half of the open card from `address` against `pExpected`, or against
// erased bytes (0xFF) when pExpected is null, in the pieces of kalvex's verify pass (a
// progress value each; an odd `address` has the word that holds it read whole): the first
// differences of each piece in kalvex's format, then one line for the rest of the piece. The
// differences are added to *pDifferences, and *pFirst gets the address of the first byte that
// differs when it has none yet (UINT64_MAX). 0, or -1 after the printed failure of a
// block-information request or of the memory for the read-back.
int kalvexreadCompareRange(const KALVEX_HALF& half, uint32_t address, const uint8_t* pExpected,
                           uint32_t length, uint64_t* pDifferences, uint64_t* pFirst);

// The /expect value: 64 hexadecimal digits into pDigest (PLATFORM_SHA256_BYTES): true, or
// false after the line that says what is expected, which shows the value as `pShown`.
bool kalvexreadParseExpected(const wchar_t* pText, const wchar_t* pShown, uint8_t* pDigest);

// The SHA-256 of `size` bytes into pDigest: true, or false after the line that names the file.
bool kalvexreadDigestOf(const wchar_t* pShownName, const uint8_t* pBytes, uint32_t size,
                        uint8_t* pDigest);

// True when the two digests are equal; else false after the line that names the file, both
// digests and what follows from it ("no card was written").
bool kalvexreadDigestIsExpected(const wchar_t* pShownName, const uint8_t* pDigest,
                                const uint8_t* pExpected, const wchar_t* pConsequence);
// The SHA-256 of the half's first `length` bytes, or with `length` 0 of the half up to its
// last byte that is not erased, as the image file holds them (the model's bit reversal undone).
int kalvexreadSum(int32_t bFailsafe, uint32_t length);

// The chip's CFI query table from word 0x10 begins with "QRY": true, else false after the line
// that says the chip does not answer and the line that says what to do about it. Before
// anything is read from the chip: a chip that is busy, or that a killed writer left in the
// middle of a command, gives its status instead.
bool kalvexreadChipAnswers(const uint16_t* pQuery);

// The check that dump, verify, check and sum make before they read the chip: its CFI query
// ("QRY" and the size word 0x27; 0x98, four reads, 0xFF) answered, and the chip's own size
// holding the chosen half. True, or false after the lines that say why.
bool kalvexreadChipReady(const KALVEX_HALF& half);

// The first of those lines alone: the three words that the chip gave instead of "QRY".
void kalvexreadReportNoAnswer(const uint16_t* pQuery);

// The same test without a word printed: true when the query table begins with "QRY".
bool kalvexreadQueryAnswered(const uint16_t* pQuery);

// The words of the CFI query table that the commands read, from word 0x10: up to the fourth
// erase-block region.
constexpr uint32_t KALVEXREAD_QUERY_FIRST = 0x10;
constexpr uint32_t KALVEXREAD_QUERY_WORDS = 0x3D - KALVEXREAD_QUERY_FIRST;

// The chip's erase block regions as its CFI query table gives them (word 0x2C and four words
// for each region), from its address 0 on.
typedef struct KALVEXREAD_LAYOUT {
    uint32_t regionCount; // word 0x2C, as the table gives it
    uint64_t regionBlocks[FLASH_QUERY_MAX_REGIONS];
    uint64_t regionBlockBytes[FLASH_QUERY_MAX_REGIONS];
} KALVEXREAD_LAYOUT;

// Decodes `words` words of the table from word 0x2C (pRegionWords[0]); the words not read
// count as 0.
void kalvexreadDecodeLayout(const uint16_t* pRegionWords, uint32_t words,
                            KALVEXREAD_LAYOUT* pLayout);

// The chip's block that holds `address`; false beyond its regions.
bool kalvexreadChipBlockAt(const KALVEXREAD_LAYOUT& layout, uint64_t address, uint64_t* pStart,
                           uint64_t* pLength);

// The regions are there (one to four), none is empty, and together they make the chip's size:
// true; else false, after the line that says what they cover when `bReport`.
bool kalvexreadLayoutCovers(const KALVEXREAD_LAYOUT& layout, uint64_t chipBytes, bool bReport);

// The driver's record for `address` is the chip's own block there, by the regions: true, or
// false after the line that names both (or says that the chip ends before it). id holds every
// record of the half against the chip with it.
bool kalvexreadBlockIsChips(const KALVEXREAD_LAYOUT& layout, uint64_t address,
                            const TORVEN_FLASH_BLOCK_INFO& block);

// What kalvex's erase and program passes would do with the driver's block records on the
// chip's own blocks, worked out record by record as the erase pass asks for them (the program
// pass asks for the same locations, up to the end of the image, and a driver answers alike
// for the same location). The erase pass erases, for each record, the chip's block that holds
// the location asked for (flashEraseBlock), then asks for the end of the record: a record
// longer than that block steps over the chip's blocks after it, which keep their old bytes. The
// program pass writes each piece (from the location to the end of its record or of the image)
// with buffered writes set up at the record's start: the chip takes only the words inside the
// block of the setup, and a piece that starts at an odd address puts each byte in the word
// before its own.
//
// A run of the chip's blocks that the erase pass would step over, in the record that the pass
// asked for at `address`.
typedef struct KALVEXREAD_SKIP {
    uint64_t address;
    TORVEN_FLASH_BLOCK_INFO record;
    uint64_t erasedStart; // the chip's block that the pass erases at `address`
    uint64_t erasedLength;
    uint64_t first; // the run: its first byte, the end after its last, its blocks
    uint64_t end;
    uint64_t blocks;
} KALVEXREAD_SKIP;

// The runs shown one by one; the rest are counted in one line.
constexpr uint32_t KALVEXREAD_SKIPS_SHOWN = 10;

// A piece of the program pass that the chip would not take as kalvex writes it.
enum KALVEXREAD_PIECE {
    KALVEXREAD_PIECE_TAKEN,
    KALVEXREAD_PIECE_CROSSES, // it reaches outside the chip's block that its writes are set up in
    KALVEXREAD_PIECE_ODD,     // it starts at an odd address
};

typedef struct KALVEXREAD_PASSES {
    KALVEXREAD_LAYOUT layout;
    uint64_t halfStart;
    uint64_t halfEnd; // the byte after the half
    uint64_t imageEnd;
    // The erase pass: the chip's blocks that end at erasedTo or before are erased or skipped.
    uint64_t erasedTo;
    uint64_t records;
    uint64_t lastAddress;
    TORVEN_FLASH_BLOCK_INFO lastRecord;
    // The first chip's block that the pass would erase and that reaches outside the half.
    bool bOutside;
    uint64_t outsideAddress;
    uint64_t outsideStart;
    uint64_t outsideLength;
    // Runs of skipped blocks: how many, their blocks, the first runs, and where the runs
    // that are not shown begin.
    uint64_t skipCount;
    uint64_t skippedBlocks;
    KALVEXREAD_SKIP skips[KALVEXREAD_SKIPS_SHOWN];
    uint64_t firstUnshown;
    // The program pass: its first piece that the chip would not take.
    int piece; // KALVEXREAD_PIECE
    uint64_t pieceAddress;
    TORVEN_FLASH_BLOCK_INFO pieceRecord;
    uint64_t pieceEnd;
    uint64_t setupStart; // the chip's block of its buffered writes
    uint64_t setupLength;
} KALVEXREAD_PASSES;

// Starts the account for the half and an image of `imageSize` bytes on a chip whose layout
// covers it (kalvexreadLayoutCovers).
void kalvexreadPassesBegin(KALVEXREAD_PASSES* pPasses, const KALVEXREAD_LAYOUT& layout,
                           const KALVEX_HALF& half, uint32_t imageSize);

// The erase pass's record for `address`, as kalvexGetBlock accepted it.
void kalvexreadPassesRecord(KALVEXREAD_PASSES* pPasses, uint64_t address,
                            const TORVEN_FLASH_BLOCK_INFO& record);

// After the half's last record: true when kalvex would erase every one of the chip's blocks of
// the half, none reaching outside it, and program every piece of the image as it is; else
// false after the lines of the first of those that it would not (the blocks that would keep
// their old bytes are named).
bool kalvexreadPassesReport(KALVEXREAD_PASSES* pPasses);
