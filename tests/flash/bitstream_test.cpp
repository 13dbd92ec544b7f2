// The image loader against real files in the working folder, with this executable's own
// card-information call in place of the driver library.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bitstream.h"
#include "card.h"
#include "platform.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

// Each test puts a file on disk, runs loadBitstream on it through load() and checks the returned
// status, buffer and length. The replacement card call takes its result from gCardInfoStatus and
// records its calls in the globals beside it, so a test sets the status before loading and reads
// the records afterwards. SetUp resets this state for each test, while TearDown removes the read
// hook and deletes the files listed in files_. The globals and the fixed file names are shared, so
// these tests must not run in parallel in one folder.
TORVEN_HANDLE hCard = nullptr;

namespace {

TORVEN_STATUS gCardInfoStatus = 0;
int gCardInfoCalls = 0;
TORVEN_HANDLE gCardInfoHandle = nullptr;

} // namespace

extern "C" TORVEN_STATUS TORVEN_GetCardInfo(TORVEN_HANDLE handle, TORVEN_CARD_INFO* pInfo) {
    ++gCardInfoCalls;
    gCardInfoHandle = handle;
    // The structure is written only on success; a failing call leaves the caller's memory as it
    // was.
    if (gCardInfoStatus == 0) {
        *pInfo = TORVEN_CARD_INFO{};
        pInfo->Model = 0x2A;
    }
    return gCardInfoStatus;
}

namespace {

// Widens char by char without decoding, which is enough because the file names used here are plain
// ASCII.
std::wstring wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// Replaces existing content, which the mirror test relies on when it writes the same name twice. A
// failed ASSERT returns from this helper only, so the calling test goes on.
void writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    FILE* pFile = fopen(name.c_str(), "wb");
    ASSERT_NE(pFile, nullptr) << name;
    if (!bytes.empty()) {
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), pFile), bytes.size());
    }
    fclose(pFile);
}

// Open files of this process: on Linux, the entries of /proc/self/fd.
int openFileCount() {
#if defined(_WIN32)
    return 0;
#else
    int n = 0;
    if (DIR* pDir = opendir("/proc/self/fd")) {
        // The count includes the dot entries and the descriptor of opendir itself. They add the
        // same amount to each call, so only the difference between two counts has meaning.
        while (readdir(pDir) != nullptr) {
            ++n;
        }
        closedir(pDir);
    }
    return n;
#endif
}

struct Load {
    TORVEN_STATUS status;
    uint8_t* pBuffer;
    uint32_t length;
};

class Loader : public ::testing::Test {
  protected:
    void SetUp() override {
        gCardInfoStatus = 0;
        gCardInfoCalls = 0;
        gCardInfoHandle = nullptr;
        // A recognisable value that is only compared, so a test can tell that the loader passed on
        // this handle.
        hCard = reinterpret_cast<TORVEN_HANDLE>(uintptr_t(0x5EED));
    }
    void TearDown() override {
        // A hook left set would run during the loads of the next test.
        pLoadBitstreamBeforeRead = nullptr;
        for (const std::string& name : files_) {
            std::remove(name.c_str());
        }
        hCard = nullptr;
    }

    std::string file(const std::string& stem, const std::vector<uint8_t>& bytes) {
        const std::string name = "flash_loader_" + stem + ".bin";
        // Listed before writing, so that a partly written file is deleted too.
        files_.push_back(name);
        writeFile(name, bytes);
        return name;
    }

    // Loads with both outputs preset to values that a failure must leave alone.
    static Load load(const std::string& name, int32_t bReverse) {
        Load r{0, kUntouched, 0xDEADBEEF};
        r.status = loadBitstream(wide(name).c_str(), &r.pBuffer, &r.length, bReverse);
        return r;
    }
    static void expectFailure(const Load& r, TORVEN_STATUS status) {
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.pBuffer, kUntouched);
        EXPECT_EQ(r.length, 0xDEADBEEFu);
    }

    // A marker address that is compared but not dereferenced or freed. Tests that expect a failure
    // therefore have no buffer to release.
    static uint8_t* const kUntouched;
    std::vector<std::string> files_;
};

uint8_t* const Loader::kUntouched = reinterpret_cast<uint8_t*>(uintptr_t(0x1000));

TEST_F(Loader, EmptyFileGivesLengthZeroAndABufferToRelease) {
    const Load r = load(file("empty", {}), 0);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.length, 0u);
    EXPECT_NE(r.pBuffer, nullptr);
    EXPECT_NE(r.pBuffer, kUntouched);
    free(r.pBuffer);
}

TEST_F(Loader, MissingFileGives262AndLeavesTheOutputs) {
    expectFailure(load("flash_loader_does_not_exist.bin", 0), 262u);
    EXPECT_EQ(gCardInfoCalls, 1);
}

TEST_F(Loader, CardInfoFailureIsReturnedBeforeTheFileIsOpened) {
    gCardInfoStatus = 0x201;
    // The name exists nowhere: had the loader opened it, the result would be 262.
    expectFailure(load("flash_loader_does_not_exist.bin", 1), 0x201u);
    EXPECT_EQ(gCardInfoCalls, 1);
    EXPECT_EQ(gCardInfoHandle, hCard);
}

TEST_F(Loader, AsksForTheCardInformationOfTheOpenCard) {
    const Load r = load(file("handle", {0x01}), 0);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(gCardInfoCalls, 1);
    EXPECT_EQ(gCardInfoHandle, hCard);
    free(r.pBuffer);
}

TEST_F(Loader, WithoutReversalTheBufferEqualsTheFile) {
    std::vector<uint8_t> bytes(70000);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The low byte of i * 31 repeats every 256 bytes; adding i >> 8 makes neighbouring blocks
        // differ. Byte 0 is 0, while byte 256 is 7936 + 1, stored as 1, so a block read twice or
        // shifted by one shows up.
        bytes[i] = uint8_t(i * 31 + (i >> 8));
    }
    const Load r = load(file("plain", bytes), 0);
    // These must stop the test: after a failed load the buffer is still the marker address, and
    // the comparison below would read from it.
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.length, bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(r.pBuffer, r.pBuffer + r.length), bytes);
    free(r.pBuffer);
}

TEST_F(Loader, ReversalMirrorsEveryByte) {
    const Load r = load(file("reverse3", {0x01, 0x12, 0xAA}), 1);
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.length, 3u);
    EXPECT_EQ(std::vector<uint8_t>(r.pBuffer, r.pBuffer + 3),
              (std::vector<uint8_t>{0x80, 0x48, 0x55}));
    free(r.pBuffer);
}

TEST_F(Loader, ReversalOfAllByteValuesIsAMirrorAndItsOwnInverse) {
    std::vector<uint8_t> all(256);
    for (int v = 0; v < 256; ++v) {
        all[v] = uint8_t(v);
    }
    const std::string name = file("all", all);
    const Load once = load(name, 1);
    ASSERT_EQ(once.status, 0u);
    ASSERT_EQ(once.length, 256u);
    std::vector<uint8_t> mirrored(once.pBuffer, once.pBuffer + 256);
    free(once.pBuffer);
    for (int v = 0; v < 256; ++v) {
        int expected = 0;
        for (int bit = 0; bit < 8; ++bit) {
            // Bit n moves to bit 7 - n: for 0x12, bits 1 and 4 go to 6 and 3, giving 0x40 | 0x08 =
            // 0x48.
            expected |= ((v >> bit) & 1) << (7 - bit);
        }
        EXPECT_EQ(mirrored[v], expected) << "byte " << v;
    }

    writeFile(name, mirrored);
    const Load twice = load(name, 1);
    ASSERT_EQ(twice.status, 0u);
    EXPECT_EQ(std::vector<uint8_t>(twice.pBuffer, twice.pBuffer + 256), all);
    free(twice.pBuffer);
}

TEST_F(Loader, FileOfTwoGibibytesGives265) {
    const std::string name = "flash_loader_2gib.bin";
    // Listed by hand because file() would need the whole content in memory.
    files_.push_back(name);
    FILE* pFile = fopen(name.c_str(), "wb");
    ASSERT_NE(pFile, nullptr);
    // A sparse file of exactly 2^31 bytes: one byte written after a 64-bit seek.
    const bool bMade =
        platformSeek(pFile, (int64_t(1) << 31) - 1, SEEK_SET) == 0 && fputc(0x5A, pFile) != EOF;
    // The byte may still be in the stdio buffer, so a write error can first appear at the close.
    const bool bClosed = fclose(pFile) == 0;
    if (!bMade || !bClosed) {
        GTEST_SKIP() << "the file system refuses a 2 GiB sparse file";
    }
    expectFailure(load(name, 0), 265u);
}

// The file named by gChangeName changes between the size query and the read.
std::string gChangeName;

// Cuts the 4096 bytes to 10, so the read finds fewer than the size query promised.
void shrinkFile() {
#if defined(_WIN32)
    int fd = _open(gChangeName.c_str(), _O_WRONLY | _O_BINARY);
    if (fd >= 0) {
        _chsize(fd, 10);
        _close(fd);
    }
#else
    if (truncate(gChangeName.c_str(), 10) != 0) {
        // The hook returns nothing, so an empty name is how it tells the test that the change
        // failed.
        gChangeName.clear();
    }
#endif
}

// Appends 16 bytes, as a copy still in progress would.
void growFile() {
    // The file grows from 4096 to 4112 bytes. Reading just the expected 4096 would succeed, so the
    // loader has to notice the surplus to return 265.
    FILE* pFile = fopen(gChangeName.c_str(), "ab");
    const std::vector<uint8_t> more(16, 0xA5);
    if (pFile == nullptr || fwrite(more.data(), 1, more.size(), pFile) != more.size()) {
        gChangeName.clear();
    }
    if (pFile != nullptr) {
        // Closing flushes the 16 bytes, making them visible before the loader reads.
        fclose(pFile);
    }
}

// The name serves as both file stem and test name suffix, so it must be unique and alphanumeric.
struct ChangeCase {
    const char* name;
    void (*pChange)();
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ChangeCase.
void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class FileChangesWhileLoading : public Loader, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(FileChangesWhileLoading, Gives265AndLeavesNothingOpen) {
    gChangeName = file(GetParam().name, std::vector<uint8_t>(4096, 0x3C));
    const int openBefore = openFileCount();
    // Set after the file is complete, because the hook acts on the finished file in the middle of
    // the load.
    pLoadBitstreamBeforeRead = GetParam().pChange;
    // The loader gets a widened copy of the name, so a hook that clears gChangeName does not alter
    // the path in use.
    expectFailure(load(gChangeName, 1), 265u);
    ASSERT_FALSE(gChangeName.empty()) << "the file could not be changed";
    EXPECT_EQ(openFileCount(), openBefore);
    // Windows refuses to delete a file that is still open.
    EXPECT_EQ(std::remove(gChangeName.c_str()), 0);
    // The buffer allocated for 4096 bytes was released: the leak check of the sanitizer
    // build fails this test otherwise.
}

INSTANTIATE_TEST_SUITE_P(BeforeTheRead, FileChangesWhileLoading,
                         ::testing::Values(ChangeCase{"Shrinks", shrinkFile},
                                           ChangeCase{"Grows", growFile}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
