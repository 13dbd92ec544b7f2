// The floor's view: the files read side by side into the cards' attempts; see floor_tally.h.
#include "floor_tally.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform.h"
#include "text.h"

namespace {

// Folds the lines of many report files into one entry per card, with one attempt per run. Threads
// take file numbers from a shared counter; readFile cuts blocks into lines, and line() parses and
// filters them, turns names into ids under one lock and merges the attempt under the lock of the
// card's shard. After the join, read() gathers what the workers kept and finish() moves the shards
// into one sorted vector, so the results hold only once read() has returned true. FloorLines goes
// the other way: from a stored place it seeks to the line and parses it again.
constexpr size_t kBlock = size_t(4) << 20; // bytes read at once

std::wstring systemText(int error) {
    return kalvexallWide(strerror(error));
}

} // namespace

// What one thread keeps while it reads its files: the last host, image and model it met
// (one station's file names one host and few images), the lines that are not records.
struct FloorTally::Worker {
    FLOOR_RECORD record;
    FLOOR_PROBLEM problem;
    std::string host, sha, model, name;
    // Names are listed per image, so nameImage ties the cached name to its image: the same name
    // under another image must still reach that image's list.
    uint32_t hostId = 0, imageId = 0, modelId = 0, nameImage = UINT32_MAX;
    bool bHost = false, bImage = false, bModel = false;
    std::vector<FLOOR_BAD_LINE> named;
    uint32_t namedFile = UINT32_MAX;
    size_t namedInFile = 0;
    // Kept per worker so that a record needs no shared lock to raise an image's latest start;
    // read() merges these after the join.
    std::vector<std::pair<uint32_t, int64_t>> latest; // image, latest start
};

size_t FloorTally::KeyHash::operator()(const FLOOR_CARD_KEY& k) const {
    uint64_t h = (uint64_t(k.image) << 32 | k.host) * 0x9E3779B97F4A7C15ull;
    // The id, the serial flag and the job go into one word: id 5 with a serial and job code 0
    // gives 5 << 2 | 2 = 22. Overlapping bits would only cost a collision, as operator== compares
    // the full fields.
    h ^= (uint64_t(k.id) << 2 | uint64_t(k.bSerial) << 1 | uint64_t(k.job)) +
         0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    // A multiplication carries bits only upwards, so the high half is folded down; the shard is
    // chosen from the low six bits.
    return size_t(h ^ (h >> 29));
}

FloorTally::FloorTally(FLOOR_FILTER filter)
    : filter_(std::move(filter)), shards_(new Shard[kShards]) {}

// The caller holds intern_. An id is the text's index in `list`, given in the order first met, so
// entries must not be removed or reordered while ids are in use.
uint32_t FloorTally::intern(std::unordered_map<std::string, uint32_t>& map,
                            std::vector<std::string>& list, std::string_view text) {
    const auto found = map.find(std::string(text));
    if (found != map.end()) {
        return found->second;
    }
    const uint32_t id = uint32_t(list.size());
    list.emplace_back(text);
    map.emplace(std::string(text), id);
    return id;
}

void FloorTally::line(Worker& w, uint32_t file, uint64_t offset, uint64_t number, const char* p,
                      size_t n, bool bLong) {
    FLOOR_RECORD& r = w.record;
    bool bRecord = false;
    if (bLong) {
        w.problem.kind = FLOOR_LINE_LONG;
    } else {
        bRecord = floorReadRecord(p, n, &r, &w.problem);
    }
    if (!bRecord) {
        // Relaxed order is enough for these counters: they are plain sums, and the join in read()
        // makes them visible before anyone reads them.
        notRecords_.fetch_add(1, std::memory_order_relaxed);
        ++perFile_[file]; // each file is read by one thread
        // The first lines of each file are kept: the first of all the files are among them.
        if (w.namedFile != file) {
            w.namedFile = file;
            w.namedInFile = 0;
        }
        if (w.namedInFile < kNamed) {
            ++w.namedInFile;
            w.named.push_back({file, number, floorProblemText(w.problem)});
        }
        return;
    }
    records_.fetch_add(1, std::memory_order_relaxed);
    const std::string_view sha = r.text(FLOOR_SHA256);
    // `since` is inclusive and `until` exclusive, so a record that starts exactly on the border of
    // two adjoining periods falls into the later one only. A record left out still counts in
    // records_, but adds no host, image or card.
    if ((filter_.bSince && r.startMs < filter_.sinceMs) ||
        (filter_.bUntil && r.startMs >= filter_.untilMs) ||
        (filter_.bImage && sha != filter_.sha256) ||
        (filter_.bTag && (!r.isString(FLOOR_TAG) || r.text(FLOOR_TAG) != filter_.tag))) {
        leftOut_.fetch_add(1, std::memory_order_relaxed);
        return;
    }

    const std::string_view host = r.text(FLOOR_HOST);
    const std::string_view model = r.text(FLOOR_MODEL);
    const std::string_view name = r.text(FLOOR_IMAGE);
    const bool bNewHost = !w.bHost || host != w.host;
    const bool bNewImage = !w.bImage || sha != w.sha;
    // A record without a model string leaves the cached model alone; the card below takes modelId
    // under the same isString test, so the stale id is not used for it.
    const bool bNewModel = r.isString(FLOOR_MODEL) && (!w.bModel || model != w.model);
    // While host, image, model and name repeat those of the worker's last record, the cached ids
    // serve and the shared lock is not touched.
    if (bNewHost || bNewImage || bNewModel || w.nameImage != w.imageId || name != w.name) {
        // One lock covers the three maps and their vectors, since another thread's push_back could
        // move the elements that are read here.
        std::lock_guard<std::mutex> guard(intern_);
        if (bNewHost) {
            w.hostId = intern(hostIds_, hosts_, host);
            w.host = host;
            w.bHost = true;
        }
        if (bNewImage) {
            const auto found = imageIds_.find(std::string(sha));
            if (found != imageIds_.end()) {
                w.imageId = found->second;
            } else {
                // The id is the index the new entry is about to get, so it is taken before the
                // push_back. The size comes from the first record that brings in the hash; later
                // ones do not change it.
                w.imageId = uint32_t(images_.size());
                imageIds_.emplace(std::string(sha), w.imageId);
                FLOOR_IMAGE_INFO image;
                image.sha256 = std::string(sha);
                image.size = r.size;
                images_.push_back(std::move(image));
            }
            w.sha = sha;
            w.bImage = true;
        }
        if (bNewModel) {
            const size_t before = models_.size();
            w.modelId = intern(modelIds_, models_, model);
            // modelNames_ runs parallel to models_: a grown models_ means a new model, which needs
            // its name entry even when that is empty. An empty one is filled in when a worker
            // later meets the model with a name.
            if (models_.size() != before) {
                modelNames_.emplace_back(r.text(FLOOR_MODEL_NAME));
            } else if (modelNames_[w.modelId].empty()) {
                modelNames_[w.modelId] = std::string(r.text(FLOOR_MODEL_NAME));
            }
            w.model = model;
            w.bModel = true;
        }
        std::vector<std::string>& names = images_[w.imageId].names;
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.emplace_back(name);
        }
        w.name = name;
        w.nameImage = w.imageId;
    }
    bool bSeen = false;
    for (auto& [image, latest] : w.latest) {
        if (image == w.imageId) {
            latest = std::max(latest, r.startMs);
            bSeen = true;
        }
    }
    if (!bSeen) {
        w.latest.emplace_back(w.imageId, r.startMs);
    }

    FLOOR_CARD_KEY key;
    key.image = w.imageId;
    key.host = w.hostId;
    key.bSerial = r.bSerial;
    // A serial and an index may be the same number; bSerial in the key keeps serial 3 and index 3
    // apart as two cards.
    key.id = r.bSerial ? r.serial : r.index;
    key.job = r.job;
    FLOOR_ATTEMPT a;
    // From here on runs are told apart by this hash alone; the run's text is not kept.
    a.run = floorHash(r.text(FLOOR_RUN));
    a.startMs = r.startMs;
    // The file sits above the 40 offset bits, so comparing places compares files first and offsets
    // second: file 1 at offset 900 comes before file 2 at offset 0.
    a.place = floorPlace(file, offset);
    a.bFinal = r.result != FLOOR_STARTED;
    a.bStart = !a.bFinal;
    a.result = r.result;
    a.millis = r.millis;

    // Equal keys hash alike, so all records of a card meet in one shard and its single lock guards
    // the whole merge, while cards in other shards go on in parallel.
    Shard& shard = shards_[KeyHash()(key) % kShards];
    std::lock_guard<std::mutex> guard(shard.lock);
    FLOOR_CARD& card = shard.cards[key];
    card.key = key;
    if (r.isString(FLOOR_MODEL)) {
        card.model = w.modelId;
    }
    for (FLOOR_ATTEMPT& e : card.attempts) {
        if (e.run != a.run) {
            continue;
        }
        // The same record in two files (a copy gathered twice) is counted once, whatever the
        // order the files were read in; of two final records the first place is kept.
        if (a.bFinal ? e.bFinal : e.bStart) {
            ++shard.duplicates;
            if (a.bFinal && a.place < e.place) {
                e = a;
            }
        } else if (a.bFinal) {
            // The assignment replaces the whole attempt, and a final record carries bStart false,
            // so the flag of the start read earlier is saved and put back.
            const bool bStart = e.bStart;
            e = a; // the final record tells; the start record only said the run began
            e.bStart = bStart;
        } else {
            // A start that turns up after its final adds only the flag; result, time and place
            // stay those of the final record.
            e.bStart = true;
        }
        return;
    }
    card.attempts.push_back(a);
}

bool FloorTally::readFile(Worker& w, uint32_t file, const std::wstring& name,
                          std::wstring* pError) {
    FILE* f = platformOpenFile(name.c_str(), "rb");
    if (f == nullptr) {
        *pError = L"Cannot read the report " + name + L": " + systemText(errno);
        return false;
    }
    // The reads are already up to 4 MiB, so the C runtime's own buffer would only add a copy.
    setvbuf(f, nullptr, _IONBF, 0);
    std::vector<char> buffer(kBlock);
    size_t fill = 0;
    uint64_t base = 0;      // the file offset of buffer[0]
    uint64_t number = 1;    // the line at buffer[0]
    bool bSkipping = false; // in a line longer than FLOOR_LONGEST_LINE, already named
    bool bFirst = true;
    bool bOk = true;
    for (;;) {
        // At most FLOOR_LONGEST_LINE bytes are carried over from the round before, so that limit
        // must stay below kBlock. With no room left, fread would return 0 and pass for the end of
        // the file.
        const size_t got = fread(buffer.data() + fill, 1, buffer.size() - fill, f);
        if (got == 0 && ferror(f)) {
            *pError = L"Cannot read the report " + name + L": " + systemText(errno);
            bOk = false;
            break;
        }
        // A short read is not taken for the end; only a read of nothing is.
        const bool bEnd = got == 0;
        fill += got;
        size_t at = 0;
        if (bFirst && fill >= 3 && memcmp(buffer.data(), "\xEF\xBB\xBF", 3) == 0) {
            at = 3; // a byte order mark that an editor put first
        }
        // Fewer than three bytes cannot settle whether the mark is there, so the question stays
        // open until more bytes or the end arrive.
        if (fill >= 3 || bEnd) {
            bFirst = false;
        }
        for (;;) {
            const char* nl = static_cast<const char*>(memchr(buffer.data() + at, '\n', fill - at));
            if (nl == nullptr) {
                break;
            }
            const size_t n = size_t(nl - (buffer.data() + at));
            if (!bSkipping) {
                line(w, file, base + at, number, buffer.data() + at, n, false);
            }
            // This newline closes the overlong line: its tail is not passed on, but the line still
            // counts, which keeps later line numbers right.
            bSkipping = false;
            ++number;
            at += n + 1;
        }
        if (bEnd) {
            // The last line may lack its newline; it is read all the same, unless it is the rest
            // of a line already named as too long.
            if (at < fill && !bSkipping) {
                line(w, file, base + at, number, buffer.data() + at, fill - at, false);
            }
            break;
        }
        if (fill - at > FLOOR_LONGEST_LINE) {
            // A line longer than any record: named once, its bytes dropped up to its end.
            if (!bSkipping) {
                line(w, file, base + at, number, nullptr, 0, true);
            }
            bSkipping = true;
            at = fill;
        }
        // The unfinished line moves to the front so that the next read continues it in one piece.
        // With at 4194000 and fill 4194304, 304 bytes move and base grows by 4194000, so base + at
        // remains the true file offset.
        memmove(buffer.data(), buffer.data() + at, fill - at);
        base += at;
        fill -= at;
    }
    fclose(f);
    return bOk;
}

bool FloorTally::read(const std::vector<std::wstring>& files, unsigned threads,
                      std::wstring* pError) {
    // Sized before any thread starts: the workers then write to separate elements, and no resize
    // can move them.
    perFile_.assign(files.size(), 0);
    std::atomic<size_t> next{0};
    std::mutex errorLock;
    size_t failedFile = SIZE_MAX;
    // At least one worker and no more than there are files. With no files that worker finds
    // nothing to do, and read() returns true with an empty tally.
    std::vector<Worker> workers(std::max(1u, std::min<unsigned>(threads, unsigned(files.size()))));
    auto work = [&](Worker& w) {
        for (size_t i; (i = next.fetch_add(1)) < files.size();) {
            std::wstring error;
            if (!readFile(w, uint32_t(i), files[i], &error)) {
                std::lock_guard<std::mutex> guard(errorLock);
                // The lowest file number wins, whichever thread fails first: if file 5 fails and
                // then file 2, the error of file 2 is told. The other files are still read.
                if (i < failedFile) {
                    failedFile = i;
                    *pError = error;
                }
            }
        }
    };
    std::vector<std::thread> running;
    for (size_t t = 1; t < workers.size(); ++t) {
        running.emplace_back(work, std::ref(workers[t]));
    }
    // The calling thread is the first worker, so threads = 4 starts only three more.
    work(workers[0]);
    for (std::thread& t : running) {
        t.join();
    }
    if (failedFile != SIZE_MAX) {
        return false;
    }
    // All threads have been joined, so the shared tables are used without locks from here on.
    for (Worker& w : workers) {
        named_.insert(named_.end(), w.named.begin(), w.named.end());
        for (const auto& [image, latest] : w.latest) {
            images_[image].latestMs = std::max(images_[image].latestMs, latest);
        }
    }
    std::sort(named_.begin(), named_.end(), [](const FLOOR_BAD_LINE& a, const FLOOR_BAD_LINE& b) {
        return a.file != b.file ? a.file < b.file : a.line < b.line;
    });
    if (named_.size() > kNamed) {
        named_.resize(kNamed);
    }
    finish();
    return true;
}

void FloorTally::finish() {
    size_t count = 0;
    for (size_t s = 0; s < kShards; ++s) {
        count += shards_[s].cards.size();
        duplicates_ += shards_[s].duplicates;
    }
    cards_.reserve(count);
    for (size_t s = 0; s < kShards; ++s) {
        for (auto& [key, card] : shards_[s].cards) {
            std::sort(card.attempts.begin(), card.attempts.end(), floorEarlier);
            cards_.push_back(std::move(card));
        }
        shards_[s].cards = {};
    }
    std::sort(cards_.begin(), cards_.end(), [](const FLOOR_CARD& a, const FLOOR_CARD& b) {
        const FLOOR_CARD_KEY &x = a.key, &y = b.key;
        if (x.image != y.image) {
            return x.image < y.image;
        }
        if (x.job != y.job) {
            return x.job < y.job;
        }
        if (x.host != y.host) {
            return x.host < y.host;
        }
        // The flags differ here, so returning x's flag puts cards known by serial before those
        // known by index.
        if (x.bSerial != y.bSerial) {
            return x.bSerial;
        }
        return x.id < y.id;
    });
}

FloorLines::~FloorLines() {
    for (FILE* f : open_) {
        if (f != nullptr) {
            fclose(f);
        }
    }
}

bool FloorLines::read(uint64_t place, FLOOR_RECORD* pRecord) {
    if (readLine(place, pRecord)) {
        return true;
    }
    ++failures_;
    return false;
}

bool FloorLines::readLine(uint64_t place, FLOOR_RECORD* pRecord) {
    const uint32_t file = floorPlaceFile(place);
    if (file >= files_.size()) {
        return false;
    }
    // files_ is a reference, so the caller's list must outlive this object. The slots are made on
    // first use, null for a file that is not open.
    if (open_.size() < files_.size()) {
        open_.resize(files_.size(), nullptr);
    }
    if (open_[file] == nullptr) {
        // The file opened longest ago makes room, even if it was read just now: opening a 33rd
        // file closes the first. Its slot goes back to null, so a later read opens it again.
        if (opened_.size() >= kMostOpen) {
            fclose(open_[opened_.front()]);
            open_[opened_.front()] = nullptr;
            opened_.erase(opened_.begin());
        }
        open_[file] = platformOpenFile(files_[file].c_str(), "rb");
        if (open_[file] == nullptr) {
            return false;
        }
        opened_.push_back(file);
    }
    FILE* f = open_[file];
    if (platformSeek(f, int64_t(floorPlaceOffset(place)), SEEK_SET) != 0) {
        return false;
    }
    line_.clear();
    char chunk[4096];
    for (;;) {
        const size_t n = fread(chunk, 1, sizeof chunk, f);
        const char* nl = static_cast<const char*>(memchr(chunk, '\n', n));
        line_.append(chunk, nl != nullptr ? size_t(nl - chunk) : n);
        // Ends at the newline, at a short read, or once the text passes the limit, so an offset
        // that no longer starts a line cannot pull in a whole file.
        if (nl != nullptr || n < sizeof chunk || line_.size() > FLOOR_LONGEST_LINE) {
            break;
        }
    }
    FLOOR_PROBLEM problem;
    return floorReadRecord(line_.data(), line_.size(), pRecord, &problem);
}
