// LangCache: a bounded cache of the live Python objects that stand for persistent
// objects, so that one persistent object is reached through one Python object
// while it is cached. LangCacheView: one fixture's window on it.
//
// Contract:
// - An entry is keyed by the pair (fixture id, address in that fixture's prefix).
//   Fixture ids are small numbers (1 to 65534) handed out per fixture pointer; a
//   view takes its fixture's id when it is made and, when it is destroyed, drops
//   every entry still under that id and gives the id back for reuse, so a fixture
//   made later (even at the same address) never finds another prefix's objects.
// - Each entry owns one Python reference and one memo reference to its object.
//   Objects leave the cache after its lock is given up: memo reference first, then
//   the Python reference, under the interpreter lock; once the interpreter is gone
//   or shutting down they are dropped without touching it.
// - Replacement is a clock with one reference bit per slot. The cache evicts only
//   objects that nobody but the cache references; when nothing can go it grows
//   by the step. Slots never move, so the key index stays valid as it grows.
// - Thread-safety: get, size and capacity take the cache's lock shared, every
//   other operation exclusively. Callers hold the interpreter lock for add, get,
//   erase, move and clear (they take and check Python references); abandonAll may
//   run without it. Views are not guarded: they are used under the API lock.
#pragma once

#include "core/python/PyToolkit.hpp"
#include "core/utils/ReadMostlyLock.hpp"
#include "core/utils/auto_map.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

namespace vln
{

    class Fixture;

    class LangCache
    {
    public:
        static constexpr std::uint64_t DEFAULT_CAPACITY = 1024;
        static constexpr std::uint64_t MIN_CAPACITY = 128;
        static constexpr std::uint32_t DEFAULT_STEP = 32;
        static constexpr std::size_t INITIAL_SLOTS = 128;

        explicit LangCache(std::optional<std::uint64_t> capacity = std::nullopt,
                           std::optional<std::uint32_t> step = std::nullopt);
        LangCache(const LangCache &) = delete;
        LangCache &operator=(const LangCache &) = delete;
        virtual ~LangCache();

        // Caches the object under the key; an entry already under it is replaced.
        void add(std::uint16_t fixture_id, std::uint64_t address, PyObject *object);
        // A new reference (and a new memo reference, both the caller's), or null.
        PyObject *get(std::uint16_t fixture_id, std::uint64_t address) const;
        // Removes the entry; false (and nothing done) when only_unreferenced is set
        // and someone else references the object. With abandon, the Python
        // reference is dropped without being given back.
        bool erase(std::uint16_t fixture_id, std::uint64_t address, bool only_unreferenced = false,
                   bool abandon = false);
        // Moves the entry of `source` to this cache under the target key.
        void move(LangCache &source, std::uint16_t source_id, std::uint64_t source_address, std::uint16_t target_id,
                  std::uint64_t target_address);
        // Removes every entry, or with the flag every entry only the cache references.
        void clear(bool only_unreferenced);
        // Removes every entry giving back only the memo references.
        void abandonAll();

        std::uint64_t size() const;
        std::uint64_t capacity() const;
        std::size_t getSlotCount() const;

        // The fixture's id: the one it has, a released one, or the next.
        std::uint16_t getFixtureId(const Fixture *fixture);
        // Drops the entries under the fixture's id and releases the id.
        void releaseFixture(const Fixture *fixture);

    private:
        struct Key
        {
            std::uint64_t address;
            std::uint16_t fixture_id;
            bool operator==(const Key &) const = default;
        };
        // The key index: open addressing with linear probing over a power-of-two
        // table kept at most half full; lookups touch one or two cells.
        class KeyIndex
        {
        public:
            static constexpr std::uint32_t NONE = 0xFFFFFFFFu;

            KeyIndex() { rebuild(64); }

            struct Cell
            {
                std::uint64_t address;
                // The slot's object too, so that a lookup reads one cell only.
                PyObject *object;
                std::uint32_t slot;
                std::uint16_t fixture_id;
            };

            // The key's cell, or null.
            const Cell *find(const Key &key) const
            {
                for (std::size_t i = home(key);; i = (i + 1) & m_mask) {
                    const Cell &cell = m_cells[i];
                    if (cell.slot == NONE) {
                        return nullptr;
                    }
                    if (cell.address == key.address && cell.fixture_id == key.fixture_id) {
                        return &cell;
                    }
                }
            }
            // The key must be absent.
            void insert(const Key &key, std::uint32_t slot, PyObject *object);
            void erase(const Key &key);
            std::size_t size() const { return m_size; }

        private:
            std::vector<Cell> m_cells;
            std::size_t m_mask = 0;
            unsigned m_shift = 0;
            std::size_t m_size = 0;

            std::size_t home(const Key &key) const
            {
                const std::uint64_t h = (key.address ^ (std::uint64_t(key.fixture_id) * 0x9E3779B97F4A7C15ull)) *
                                        0xBF58476D1CE4E5B9ull;
                return static_cast<std::size_t>(h >> m_shift);
            }
            std::size_t home(const Cell &cell) const { return home(Key{cell.address, cell.fixture_id}); }
            void rebuild(std::size_t cells);
        };

        struct Slot
        {
            Key key{};
            PyObject *object = nullptr;
        };

        auto_map<const Fixture *, std::uint16_t> m_fixture_ids;
        mutable ReadMostlyLock m_mutex;
        std::uint64_t m_capacity;
        std::uint32_t m_step;
        std::uint64_t m_count = 0;
        std::vector<Slot> m_slots;
        std::size_t m_clock_hand = 0;
        std::size_t m_free_hand = 0;
        // One bit per slot; set by lookups under the shared lock, hence atomic words.
        std::unique_ptr<std::atomic<std::uint64_t>[]> m_bits;
        std::size_t m_bit_words = 0;
        KeyIndex m_index;
        // The slots whose bit the last first pass cleared, in the order it met them.
        std::vector<std::size_t> m_cleared;

        void grow(std::size_t slot_count);
        std::size_t takeFreeSlot();
        std::size_t findSlot(PyObject *&evicted);
        // The first pass of an eviction; records the slots whose bit it cleared.
        std::optional<std::size_t> sweep(PyObject *&evicted, bool &cleared);
        // The second pass, after a first that started at `start` and evicted nothing.
        std::optional<std::size_t> sweepAgain(PyObject *&evicted, std::size_t start);
        // Under the shared lock: other readers may set bits of the same word.
        void markUsed(std::size_t slot) const;
        // Under the exclusive lock: nobody else touches the words.
        void setBit(std::size_t slot);
        void clearBit(std::size_t slot);
        bool testAndClearBit(std::size_t slot);
        // Empties the slot and forgets its key; returns its object.
        PyObject *removeSlot(std::size_t slot);
        PyObject *take(std::uint16_t fixture_id, std::uint64_t address);
    };

    class LangCacheView
    {
    public:
        // One view per fixture: the fixture pointer names the fixture's id.
        LangCacheView(const Fixture *fixture, std::shared_ptr<LangCache> cache);
        LangCacheView(const LangCacheView &) = delete;
        LangCacheView &operator=(const LangCacheView &) = delete;
        ~LangCacheView();

        void add(std::uint64_t address, PyObject *object);
        PyObject *get(std::uint64_t address) const;
        void erase(std::uint64_t address);
        // Moves the source view's entry at source_address here, under target_address.
        void moveFrom(LangCacheView &source, std::uint64_t source_address, std::uint64_t target_address);
        // Erases every address this view added (only the unreferenced ones with the
        // flag: the others stay remembered).
        void clear(bool only_unreferenced, bool abandon);

        std::uint16_t getFixtureId() const { return m_fixture_id; }
        LangCache &getCache() const { return *m_cache_ptr; }
        bool remembers(std::uint64_t address) const { return m_addresses.count(address) != 0; }
        std::size_t addressCount() const { return m_addresses.size(); }

    private:
        const Fixture *m_fixture;
        std::shared_ptr<LangCache> m_cache;
        LangCache *m_cache_ptr;
        std::uint16_t m_fixture_id;
        std::unordered_set<std::uint64_t> m_addresses;
    };

}
