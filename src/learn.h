#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "types.h"

// The experience store: what the engine played and searched in earlier games, kept in memory as
// a map from position key to the known moves of that position and on disk as "experience.bin"
// beside the executable. Unlike the rest of the engine these names live in the global namespace.

// The mode chosen by "Persisted learning".
enum LearningMode : int {
    LEARNING_OFF = 1,
    LEARNING_STANDARD = 2,
    LEARNING_SELF = 3
};

// One known move of a position, scored from the side to move's point of view.
struct LearningMove {
    Velkor::Depth depth = 0;
    Velkor::Value score = Velkor::VALUE_NONE;
    Velkor::Move move = Velkor::MOVE_NONE;
    int quality = 100;

    bool operator==(const LearningMove&) const = default;
};

// One 24-byte record of an experience file: the fifty-move adjusted position key, then the move.
struct PersistedLearningMove {
    Velkor::Key key;
    LearningMove learningMove;
};

// Files are read into memory and used in place, so the record must match the file layout.
static_assert(sizeof(PersistedLearningMove) == 24 && sizeof(LearningMove) == 16);
static_assert(std::endian::native == std::endian::little, "experience files are little-endian");

class LearningData {
public:
    // Size in bytes of one file record.
    static constexpr std::size_t RECORD_SIZE = sizeof(PersistedLearningMove);

    LearningData() = default;
    LearningData(const LearningData&) = delete;
    LearningData& operator=(const LearningData&) = delete;

    // Rebuilds the store from the files beside the executable under the mode named by modeText
    // (the value of "Persisted learning", see set_learning_mode): "experience.bin", a temporary file left by
    // an interrupted save and the numbered side files "experience0.bin", "experience1.bin", ... (up to the
    // first missing one). Merged files are written into "experience.bin" and then removed. Of a main file
    // that ends in a partial record the whole records are kept; a main file or leftover that cannot be read
    // is renamed to "<name>.unreadable-<seconds since 1970>". No search may run.
    void init(const std::string& modeText);
    // Empties the store and frees its memory; the flags keep their values. No search may run.
    void clear();
    // Reads one experience file into the store; false (and nothing changed) when it is missing,
    // malformed or unreadable. Records the engine cannot have written are skipped.
    bool load(const std::string& path);
    // Merges one record that lives in a buffer of the store (the key's first entry stays the best).
    void insert_or_update(PersistedLearningMove* record, bool selfLearning);
    // Writes the whole store unless read-only, empty or unchanged. The previous file is replaced
    // atomically: a crash leaves either it or the new file complete. True when a file was written.
    bool persist();
    // Switches to the mode named by text ("Off", "Standard", anything else is "Self"); a new mode
    // reloads the store from disk and drops what was not saved. No search may run.
    void set_learning_mode(const std::string& text);
    // Adds one entry. Only while no search runs, or on the main thread after the others stopped.
    void add_new_learning(Velkor::Key key, const LearningMove& lm);
    // Queues one entry from any thread; queued entries are added by add_deferred().
    void defer_new_learning(Velkor::Key key, const LearningMove& lm);
    // Adds the queued entries, in queue order. Same conditions as add_new_learning.
    void add_deferred();

    // Number of entries of the key; `out` receives its first (best) entry or null. Safe from any
    // number of search threads while nothing is added.
    int probe(Velkor::Key key, const LearningMove*& out) const;
    // The key's entry for that move, or null.
    const LearningMove* probe_move(Velkor::Key key, Velkor::Move move) const;

    LearningMode learning_mode() const { return learningMode; }
    bool is_paused() const { return paused.load(std::memory_order_relaxed); }
    void set_paused(bool v) { paused.store(v, std::memory_order_relaxed); }
    bool is_read_only() const { return readOnly; }
    void set_read_only(bool v) { readOnly = v; }
    // "Concurrent Experience": saves and merges go through file names of this process's own, so
    // that several engines can share one folder.
    bool is_concurrent() const { return concurrent; }
    void set_concurrent(bool v) { concurrent = v; }
    bool has_unsaved_changes() const { return unsavedChanges; }
    // Number of positions in the store.
    std::size_t size() const { return used; }

private:
    // One position: its first entry and the chain of its further entries in `links`.
    struct Bucket {
        Velkor::Key key;
        LearningMove* first; // null for an empty bucket
        std::uint32_t count;
        std::uint32_t next;
    };
    struct Link {
        LearningMove* entry;
        std::uint32_t next;
    };
    static constexpr std::uint32_t NO_LINK = 0xFFFFFFFF;

    enum class Saved {
        WRITTEN,
        NOT_NEEDED,
        READ_ONLY,
        FAILED
    };

    // Which file is loaded: the main file and the leftover of an interrupted save are replaced
    // by the next save, side files never are; the leftover may end in a partial record.
    enum class FileRole {
        MAIN,
        LEFTOVER,
        SIDE
    };

    void init(LearningMode mode);
    bool load(const std::string& path, FileRole role);
    // Renames a file that cannot be read out of the way of the next save, and says so.
    void set_aside(const std::string& path, const std::string& why);
    Saved persist(const std::string& target, const std::string& temporary);
    const Bucket* find(Velkor::Key key) const;
    Bucket& find_or_add(Velkor::Key key);
    // Makes room for that many positions without further growth.
    void reserve(std::size_t positions);

    std::vector<Bucket> buckets; // open addressing, a power of two in size
    std::vector<Link> links;
    std::size_t used = 0;

    std::vector<std::unique_ptr<PersistedLearningMove[]>> loadedBuffers;
    std::deque<PersistedLearningMove> newEntries; // stable addresses as it grows

    std::mutex deferredMutex;
    std::vector<PersistedLearningMove> deferred;

    // Files that could be neither read nor renamed: saves must not replace them.
    std::vector<std::string> keptIntact;

    std::atomic<bool> paused{false};
    bool readOnly = false;
    bool concurrent = false;
    bool unsavedChanges = false;
    LearningMode learningMode = LEARNING_OFF;
};

extern LearningData LD;
