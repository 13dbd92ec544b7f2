// The floor's view: the report files read side by side, one thread per file at a time, into
// what the report needs of every card: for each card (host and serial, or index when the
// serial is unknown) of each image and job, its attempts (one per run: the start record and
// the final one together), each with its result, time and the place of the record that
// tells. Nothing else of a record is kept; what a report shows of a card is read again from
// that place (FloorLines).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "floor_record.h"

// The records a report takes: started from `since` on, before `until`, of one image, with
// one tag.
struct FLOOR_FILTER {
    bool bSince = false;
    int64_t sinceMs = 0;
    bool bUntil = false;
    int64_t untilMs = 0;
    bool bImage = false;
    std::string sha256; // lower case
    bool bTag = false;
    std::string tag;
};

// The place of a record: its file (in the order given) and the offset of its line.
constexpr int FLOOR_OFFSET_BITS = 40;
inline uint64_t floorPlace(uint32_t file, uint64_t offset) {
    return uint64_t(file) << FLOOR_OFFSET_BITS | offset;
}
inline uint32_t floorPlaceFile(uint64_t place) {
    return uint32_t(place >> FLOOR_OFFSET_BITS);
}
inline uint64_t floorPlaceOffset(uint64_t place) {
    return place & ((uint64_t(1) << FLOOR_OFFSET_BITS) - 1);
}

// One run of a card.
struct FLOOR_ATTEMPT {
    uint64_t run = 0;    // the run id's hash
    int64_t startMs = 0; // when its write began
    uint64_t place = 0;  // the record that tells: the final one, or the start record alone
    int64_t millis = -1; // `seconds` of the final record in milliseconds; -1 for none
    FLOOR_RESULT_CODE result = FLOOR_STARTED; // FLOOR_STARTED: no final record (runner lost)
    bool bStart = false;                      // its start record was read
    bool bFinal = false;                      // its final record was read
};

// Attempts in the order they happened: by start time, then by their records' places.
inline bool floorEarlier(const FLOOR_ATTEMPT& a, const FLOOR_ATTEMPT& b) {
    return a.startMs != b.startMs ? a.startMs < b.startMs : a.place < b.place;
}

struct FLOOR_CARD_KEY {
    uint32_t image = 0; // FloorTally::images
    uint32_t host = 0;  // FloorTally::hosts
    uint32_t id = 0;    // the serial, or the index when bSerial is false
    bool bSerial = false;
    FLOOR_JOB_CODE job = FLOOR_WRITE;
    bool operator==(const FLOOR_CARD_KEY& o) const {
        return image == o.image && host == o.host && id == o.id && bSerial == o.bSerial &&
               job == o.job;
    }
};

struct FLOOR_CARD {
    FLOOR_CARD_KEY key;
    uint32_t model = UINT32_MAX;         // FloorTally::models; UINT32_MAX when no record named one
    std::vector<FLOOR_ATTEMPT> attempts; // in the order they happened, after finish()
};

struct FLOOR_IMAGE_INFO {
    std::string sha256;
    uint64_t size = 0;
    std::vector<std::string> names; // the names it was written under, in the order first seen
    int64_t latestMs = INT64_MIN;   // the latest start of its records
};

// A line that is not a record.
struct FLOOR_BAD_LINE {
    uint32_t file = 0;
    uint64_t line = 0; // from 1
    std::string text;  // floorProblemText
};

class FloorTally {
  public:
    explicit FloorTally(FLOOR_FILTER filter);

    // Reads every file, up to `threads` at once; false with the system's text and the file
    // when one cannot be read (then nothing of the tally holds).
    bool read(const std::vector<std::wstring>& files, unsigned threads, std::wstring* pError);

    uint64_t records() const { return records_; } // lines that are records
    uint64_t leftOut() const { return leftOut_; } // records that the filter left out
    uint64_t duplicates() const {
        return duplicates_;
    } // records read twice (the same run of a card)
    uint64_t notRecords() const { return notRecords_; } // lines that are not records
    // The first lines that are not records, by file and line, at most `kNamed`.
    const std::vector<FLOOR_BAD_LINE>& named() const { return named_; }
    // Lines that are not records, per file.
    const std::vector<uint64_t>& notRecordsPerFile() const { return perFile_; }
    static constexpr size_t kNamed = 10;

    const std::vector<FLOOR_IMAGE_INFO>& images() const { return images_; }
    const std::vector<std::string>& hosts() const { return hosts_; }
    const std::vector<std::string>& models() const { return models_; }         // "0x101"
    const std::vector<std::string>& modelNames() const { return modelNames_; } // "" for none
    // Every card, its attempts in order.
    const std::vector<FLOOR_CARD>& cards() const { return cards_; }

  private:
    struct Worker;
    struct KeyHash {
        size_t operator()(const FLOOR_CARD_KEY& k) const;
    };
    struct Shard {
        std::mutex lock;
        std::unordered_map<FLOOR_CARD_KEY, FLOOR_CARD, KeyHash> cards;
        uint64_t duplicates = 0;
    };
    static constexpr size_t kShards = 64;

    bool readFile(Worker& worker, uint32_t file, const std::wstring& name, std::wstring* pError);
    void line(Worker& worker, uint32_t file, uint64_t offset, uint64_t number, const char* p,
              size_t n, bool bLong);
    uint32_t intern(std::unordered_map<std::string, uint32_t>& map, std::vector<std::string>& list,
                    std::string_view text);
    void finish();

    FLOOR_FILTER filter_;
    std::mutex intern_; // the hosts, images and models
    std::unordered_map<std::string, uint32_t> hostIds_, imageIds_, modelIds_;
    std::vector<std::string> hosts_, models_, modelNames_;
    std::vector<FLOOR_IMAGE_INFO> images_;
    std::unique_ptr<Shard[]> shards_;

    std::atomic<uint64_t> records_{0}, leftOut_{0}, notRecords_{0};
    uint64_t duplicates_ = 0;
    std::vector<FLOOR_BAD_LINE> named_;
    std::vector<uint64_t> perFile_;
    std::vector<FLOOR_CARD> cards_;
};

// Lines of the report files read again by their places; the last few files read stay open
// (a floor's hundreds of files would pass the C runtime's limit of open files on Windows).
class FloorLines {
  public:
    explicit FloorLines(const std::vector<std::wstring>& files) : files_(files) {}
    ~FloorLines();
    FloorLines(const FloorLines&) = delete;
    FloorLines& operator=(const FloorLines&) = delete;

    // The record at the place, read again into `record` (its texts valid until the next
    // call); false when it cannot be read again as a record (the file changed since).
    bool read(uint64_t place, FLOOR_RECORD* pRecord);
    // Records that could not be read again.
    uint64_t failures() const { return failures_; }

  private:
    bool readLine(uint64_t place, FLOOR_RECORD* pRecord);

    uint64_t failures_ = 0;
    static constexpr size_t kMostOpen = 32;
    const std::vector<std::wstring>& files_;
    std::vector<FILE*> open_;
    std::vector<uint32_t> opened_; // the open files, the oldest first
    std::string line_;
};
