/*
 * Keeps Python objects in a vector of slots, finds them through an open-addressing KeyIndex keyed
 * by fixture id and address, and tracks recent use with one atomic bit per slot. add gets a slot
 * from findSlot, which uses an empty slot, doubles the slots up to the capacity, runs clock sweeps
 * that evict an object only the cache references, or else grows by the step. get sets the slot's
 * bit under the shared lock. Operations that remove entries collect the objects under the
 * exclusive lock and give back their memo and Python references only after the lock is released.
 * LangCacheView forwards to the cache with its fixture's id and remembers the addresses it added
 * so it can erase them later.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "workspace/LangCache.hpp"

#include "core/python/ModuleServices.hpp"

#include <algorithm>
#include <bit>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vln
{

    using python::PyToolkit;

    namespace
    {
        // Gives back the cache's references: the memo reference first (its owner's
        // deallocation reaches into the object model), then the Python reference.
        // Called after the cache's lock is given up.
        void releaseObjects(PyObject *const *objects, std::size_t count)
        {
            // When PyToolkit reports that objects can no longer be released, the references are
            // dropped without touching the interpreter.
            if (count == 0 || !PyToolkit::canReleaseObjects()) {
                return;
            }
            // Callers usually hold the interpreter lock already; others take it here.
            const bool held = PyGILState_Check();
            PyGILState_STATE state{};
            // Ensure and Release are paired only when this call took the interpreter lock, so a
            // caller's own hold is left as it was.
            if (!held) {
                state = PyGILState_Ensure();
            }
            // For each object the memo reference goes first, while the cache's Python reference
            // still keeps the object alive.
            for (std::size_t i = 0; i < count; ++i) {
                python::decMemoRef(objects[i]);
                Py_DECREF(objects[i]);
            }
            if (!held) {
                PyGILState_Release(state);
            }
        }

        void releaseObjects(const std::vector<PyObject *> &objects)
        {
            releaseObjects(objects.data(), objects.size());
        }

        void releaseObject(PyObject *object)
        {
            if (object) {
                releaseObjects(&object, 1);
            }
        }

        // An object that left the cache, released when the operation ends, also
        // when it ends by an exception.
        struct Leaving
        {
            // Null means nothing to release, since releaseObject skips null.
            PyObject *object = nullptr;
            Leaving() = default;
            // Not copyable, so each taken object is released exactly once.
            Leaving(const Leaving &) = delete;
            Leaving &operator=(const Leaving &) = delete;
            ~Leaving() { releaseObject(object); }
        };
    }

    // Replaces the table with `cells` empty cells and reinserts every occupied old cell. `cells`
    // must be a power of two because the mask and shift derive from it: 128 cells give mask 127
    // and shift 57, so home() takes the top 7 bits of the hash.
    void LangCache::KeyIndex::rebuild(std::size_t cells)
    {
        std::vector<Cell> old;
        old.swap(m_cells);
        m_cells.assign(cells, Cell{0, nullptr, NONE, 0});
        m_mask = cells - 1;
        m_shift = 64 - static_cast<unsigned>(std::countr_zero(cells));
        // Reset before reinsertion so insert counts the moved cells again. The old table was at
        // most half full, so reinserting into a table twice its size never triggers a nested
        // rebuild.
        m_size = 0;
        for (const Cell &cell : old) {
            if (cell.slot != NONE) {
                insert(Key{cell.address, cell.fixture_id}, cell.slot, cell.object);
            }
        }
    }

    void LangCache::KeyIndex::insert(const Key &key, std::uint32_t slot, PyObject *object)
    {
        // Keeps the table at most half full. With 64 cells and 32 in use, the next insert first
        // doubles the table to 128.
        if (2 * (m_size + 1) > m_cells.size()) {
            rebuild(2 * m_cells.size());
        }
        std::size_t i = home(key);
        // Probes forward, wrapping through the mask, to the first empty cell. Keys are not
        // compared here, so a duplicate key would be stored twice.
        while (m_cells[i].slot != NONE) {
            i = (i + 1) & m_mask;
        }
        m_cells[i] = Cell{key.address, object, slot, key.fixture_id};
        ++m_size;
    }

    void LangCache::KeyIndex::erase(const Key &key)
    {
        std::size_t i = home(key);
        for (;; i = (i + 1) & m_mask) {
            // An absent key is a no-op.
            if (m_cells[i].slot == NONE) {
                return;
            }
            if (m_cells[i].address == key.address && m_cells[i].fixture_id == key.fixture_id) {
                break;
            }
        }
        // Close the gap: pull back every later cell of the run that may not stay
        // behind the hole (its home is not cyclically within (hole, cell]).
        m_cells[i].slot = NONE;
        --m_size;
        for (std::size_t j = (i + 1) & m_mask; m_cells[j].slot != NONE; j = (j + 1) & m_mask) {
            const std::size_t k = home(m_cells[j]);
            // Example: with 8 cells, a hole at 6 and a cell at 1 (the run wrapped), i > j, so the
            // cell stays only if its home is 7, 0 or 1. A home of 5 would make find() stop at the
            // empty cell 6 before reaching it.
            const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (!stays) {
                m_cells[i] = m_cells[j];
                m_cells[j].slot = NONE;
                // The moved cell's old position becomes the new hole, and the scan goes on until
                // an empty cell ends the run.
                i = j;
            }
        }
    }

    // Capacity is raised to at least MIN_CAPACITY, and a step of 0 becomes 1, so the last grow in
    // findSlot always adds a slot.
    LangCache::LangCache(std::optional<std::uint64_t> capacity, std::optional<std::uint32_t> step)
        : m_capacity(std::max(capacity.value_or(DEFAULT_CAPACITY), MIN_CAPACITY)),
          m_step(std::max<std::uint32_t>(step.value_or(DEFAULT_STEP), 1))
    {
        // Starts at INITIAL_SLOTS, which equals MIN_CAPACITY, so the slot count never starts above
        // the capacity.
        grow(INITIAL_SLOTS);
    }

    LangCache::~LangCache()
    {
        std::vector<PyObject *> objects;
        for (auto &slot : m_slots) {
            if (slot.object) {
                objects.push_back(slot.object);
            }
        }
        // Releases every still-cached object in one batch, under a single interpreter-lock
        // acquisition.
        releaseObjects(objects);
    }

    void LangCache::grow(std::size_t slot_count)
    {
        const std::size_t words = (slot_count + 63) / 64;
        // The bit array is replaced only when more 64-bit words are needed. Growing from 128 to
        // 160 slots needs 3 words instead of 2, while growing to 192 still fits in 3.
        if (words > m_bit_words) {
            auto bits = std::make_unique<std::atomic<std::uint64_t>[]>(words);
            for (std::size_t i = 0; i < m_bit_words; ++i) {
                // Old words are copied so existing slots keep their bits. Slot indexes do not
                // change when the vector grows.
                bits[i].store(m_bits[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
            }
            m_slots.resize(slot_count);
            m_bits = std::move(bits);
            m_bit_words = words;
        } else {
            m_slots.resize(slot_count);
        }
    }

    void LangCache::markUsed(std::size_t slot) const
    {
        auto &word = m_bits[slot / 64];
        const std::uint64_t mask = std::uint64_t(1) << (slot % 64);
        // A hot entry's bit is usually set already: read before writing.
        if ((word.load(std::memory_order_relaxed) & mask) == 0) {
            word.fetch_or(mask, std::memory_order_relaxed);
        }
    }

    void LangCache::setBit(std::size_t slot)
    {
        auto &word = m_bits[slot / 64];
        word.store(word.load(std::memory_order_relaxed) | (std::uint64_t(1) << (slot % 64)), std::memory_order_relaxed);
    }

    void LangCache::clearBit(std::size_t slot)
    {
        auto &word = m_bits[slot / 64];
        word.store(word.load(std::memory_order_relaxed) & ~(std::uint64_t(1) << (slot % 64)),
                   std::memory_order_relaxed);
    }

    // Returns whether the bit was set, clearing it if so. No store happens for a bit that is
    // already clear.
    bool LangCache::testAndClearBit(std::size_t slot)
    {
        auto &word = m_bits[slot / 64];
        const std::uint64_t mask = std::uint64_t(1) << (slot % 64);
        const std::uint64_t seen = word.load(std::memory_order_relaxed);
        if ((seen & mask) == 0) {
            return false;
        }
        word.store(seen & ~mask, std::memory_order_relaxed);
        return true;
    }

    std::size_t LangCache::takeFreeSlot()
    {
        // The caller made sure that an empty slot exists.
        const std::size_t n = m_slots.size();
        // Scans from the free hand and wraps to the first slot without an object. The hand stays
        // there, so the next search starts at the slot just filled.
        m_free_hand %= n;
        while (m_slots[m_free_hand].object) {
            m_free_hand = (m_free_hand + 1) % n;
        }
        return m_free_hand;
    }

    std::optional<std::size_t> LangCache::sweep(PyObject *&evicted, bool &cleared)
    {
        // One round from one past the hand; the starting slot itself is not examined.
        const std::size_t n = m_slots.size();
        const std::size_t start = m_clock_hand % n;
        m_cleared.clear();
        // Example: with 4 slots and the hand at 2, the pass visits 3, 0 and 1, but not 2.
        for (std::size_t pos = (start + 1) % n; pos != start; pos = (pos + 1) % n) {
            // The hand follows each examined position, so the next sweep continues after the last
            // slot seen.
            m_clock_hand = pos;
            Slot &slot = m_slots[pos];
            if (!slot.object) {
                continue;
            }
            // A set bit gives the entry a second chance. The bit is cleared, the slot is recorded
            // in m_cleared for sweepAgain, and `cleared` tells findSlot that a second pass may now
            // find a victim.
            if (testAndClearBit(pos)) {
                cleared = true;
                m_cleared.push_back(pos);
                continue;
            }
            // An object referenced beyond the cache's own reference stays. The first object only
            // the cache holds is evicted, and its slot is reused.
            if (!PyToolkit::hasRefs(slot.object, 1)) {
                evicted = removeSlot(pos);
                return pos;
            }
        }
        return std::nullopt;
    }

    std::optional<std::size_t> LangCache::sweepAgain(PyObject *&evicted, std::size_t start)
    {
        // The second pass runs on from where the first stopped, one before `start`:
        // it meets `start` (which the first did not examine), then every other slot
        // up to two before `start`. Of those, only the slots whose bit the first pass
        // cleared can answer differently now: the others were empty or held
        // elsewhere then, and nothing has run since that adds entries or sets bits
        // (the lock is held exclusively) or gives back the references it saw.
        // Visiting just these slots, in the same order, evicts the same slot and
        // leaves the hand where the full pass would.
        const std::size_t n = m_slots.size();
        // The last slot the first pass examined; the full second pass would end just before it.
        // Example: with n 4 and start 2, the first pass saw 3, 0, 1 and the second examines 2,
        // then 3 and 0, never 1.
        const std::size_t first_end = (start + n - 1) % n;
        auto examine = [&](std::size_t pos) {
            m_clock_hand = pos;
            Slot &slot = m_slots[pos];
            if (!slot.object || testAndClearBit(pos)) {
                return false;
            }
            if (!PyToolkit::hasRefs(slot.object, 1)) {
                evicted = removeSlot(pos);
                return true;
            }
            return false;
        };
        if (examine(start)) {
            return start;
        }
        for (const std::size_t pos : m_cleared) {
            if (pos != first_end && examine(pos)) {
                return pos;
            }
        }
        // With nothing evicted, the hand is left two before start, where the full pass would stop
        // (0 in the example above).
        m_clock_hand = (start + n - 2) % n;
        return std::nullopt;
    }

    std::size_t LangCache::findSlot(PyObject *&evicted)
    {
        const std::size_t slots = m_slots.size();
        // Order of cost: reuse an empty slot, then grow toward the capacity, then evict, and only
        // as a last resort grow past the capacity.
        if (m_count < slots) {
            return takeFreeSlot();
        }
        if (slots < m_capacity) {
            // Doubling is capped at the capacity: with 512 slots and capacity 1000, the slots grow
            // to 1000, not 1024.
            grow(static_cast<std::size_t>(std::min<std::uint64_t>(2 * slots, m_capacity)));
            return takeFreeSlot();
        }
        bool cleared = false;
        // Taken before sweep moves the hand, because sweepAgain needs the first pass's start.
        const std::size_t start = m_clock_hand % slots;
        // `evicted` receives the removed object; the caller releases it after giving up the lock.
        if (auto slot = sweep(evicted, cleared)) {
            return *slot;
        }
        if (cleared) {
            if (auto slot = sweepAgain(evicted, start)) {
                return *slot;
            }
        }
        // Both passes found every entry referenced elsewhere, so the slots grow by m_step beyond
        // m_capacity.
        grow(slots + m_step);
        return takeFreeSlot();
    }

    PyObject *LangCache::removeSlot(std::size_t slot)
    {
        Slot &entry = m_slots[slot];
        // The index is erased with the slot's stored key. The bit is cleared so a later occupant
        // does not start out as recently used.
        m_index.erase(entry.key);
        clearBit(slot);
        --m_count;
        // The caller now owns the cache's references to the returned object and must release them.
        return std::exchange(entry.object, nullptr);
    }

    void LangCache::add(std::uint16_t fixture_id, std::uint64_t address, PyObject *object)
    {
        const Key key{address, fixture_id};
        // Declared before the locked block, so a replaced or evicted object is released after the
        // lock is given up, even when insert throws.
        Leaving released;
        {
            std::unique_lock<ReadMostlyLock> lock(m_mutex);
            std::size_t slot;
            if (const auto *cell = m_index.find(key)) {
                // Never two entries under one key: the new object replaces the old.
                slot = cell->slot;
                // Re-adding the same object is safe: the old references are released only after
                // the new ones are taken, so the object cannot be freed in between.
                released.object = removeSlot(slot);
            } else {
                slot = findSlot(released.object);
            }
            // Index the key before taking references, so a failure leaves nothing.
            m_index.insert(key, static_cast<std::uint32_t>(slot), object);
            Py_INCREF(object);
            python::incMemoRef(object);
            m_slots[slot].key = key;
            m_slots[slot].object = object;
            // A new entry starts with its bit set, so the next sweep passes over it once before it
            // can be evicted.
            setBit(slot);
            ++m_count;
        }
    }

    PyObject *LangCache::get(std::uint16_t fixture_id, std::uint64_t address) const
    {
        std::shared_lock<ReadMostlyLock> lock(m_mutex);
        const auto *cell = m_index.find(Key{address, fixture_id});
        if (!cell) {
            return nullptr;
        }
        markUsed(cell->slot);
        PyObject *object = cell->object;
        // References are taken while the shared lock is held, so an exclusive remover cannot
        // release the object before the caller owns its own.
        Py_INCREF(object);
        python::incMemoRef(object);
        return object;
    }

    bool LangCache::erase(std::uint16_t fixture_id, std::uint64_t address, bool only_unreferenced, bool abandon)
    {
        PyObject *released = nullptr;
        {
            std::unique_lock<ReadMostlyLock> lock(m_mutex);
            const auto *cell = m_index.find(Key{address, fixture_id});
            if (!cell) {
                // An absent key counts as success.
                return true;
            }
            const std::uint32_t slot = cell->slot;
            if (only_unreferenced && PyToolkit::hasRefs(m_slots[slot].object, 1)) {
                return false;
            }
            released = removeSlot(slot);
        }
        if (abandon) {
            // Only the memo reference is returned, called directly rather than through
            // releaseObjects, so neither canReleaseObjects nor the interpreter lock is consulted.
            python::decMemoRef(released);
        } else {
            releaseObject(released);
        }
        return true;
    }

    PyObject *LangCache::take(std::uint16_t fixture_id, std::uint64_t address)
    {
        std::unique_lock<ReadMostlyLock> lock(m_mutex);
        const auto *cell = m_index.find(Key{address, fixture_id});
        if (!cell) {
            return nullptr;
        }
        // Like erase, but hands the entry's references to the caller instead of releasing them.
        return removeSlot(cell->slot);
    }

    void LangCache::move(LangCache &source, std::uint16_t source_id, std::uint64_t source_address,
                         std::uint16_t target_id, std::uint64_t target_address)
    {
        // The entry's references are held here until the new entry has its own.
        Leaving taken;
        taken.object = source.take(source_id, source_address);
        if (taken.object) {
            // The two caches' locks are taken one after the other, never together, so `source` may
            // be this same cache.
            add(target_id, target_address, taken.object);
        }
    }

    void LangCache::clear(bool only_unreferenced)
    {
        std::vector<PyObject *> released;
        {
            std::unique_lock<ReadMostlyLock> lock(m_mutex);
            for (std::size_t slot = 0; slot < m_slots.size(); ++slot) {
                PyObject *object = m_slots[slot].object;
                if (object && !(only_unreferenced && PyToolkit::hasRefs(object, 1))) {
                    released.push_back(removeSlot(slot));
                }
            }
        }
        releaseObjects(released);
    }

    void LangCache::abandonAll()
    {
        std::vector<PyObject *> abandoned;
        {
            std::unique_lock<ReadMostlyLock> lock(m_mutex);
            for (std::size_t slot = 0; slot < m_slots.size(); ++slot) {
                if (m_slots[slot].object) {
                    abandoned.push_back(removeSlot(slot));
                }
            }
        }
        // Only memo references are given back; the Python references are neither decremented nor
        // handed on.
        for (PyObject *object : abandoned) {
            python::decMemoRef(object);
        }
    }

    std::uint64_t LangCache::size() const
    {
        std::shared_lock<ReadMostlyLock> lock(m_mutex);
        return m_count;
    }

    std::uint64_t LangCache::capacity() const
    {
        std::shared_lock<ReadMostlyLock> lock(m_mutex);
        return m_capacity;
    }

    std::size_t LangCache::getSlotCount() const
    {
        std::shared_lock<ReadMostlyLock> lock(m_mutex);
        return m_slots.size();
    }

    std::uint16_t LangCache::getFixtureId(const Fixture *fixture)
    {
        // Exclusive, since addUnique may record a new fixture.
        std::unique_lock<ReadMostlyLock> lock(m_mutex);
        return m_fixture_ids.addUnique(fixture);
    }

    void LangCache::releaseFixture(const Fixture *fixture)
    {
        std::vector<PyObject *> released;
        {
            std::unique_lock<ReadMostlyLock> lock(m_mutex);
            auto id = m_fixture_ids.find(fixture);
            // An unknown fixture has no entries and no id to release.
            if (!id) {
                return;
            }
            // A full slot scan, because the index is keyed by address as well and cannot list one
            // fixture's entries.
            for (std::size_t slot = 0; slot < m_slots.size(); ++slot) {
                if (m_slots[slot].object && m_slots[slot].key.fixture_id == *id) {
                    released.push_back(removeSlot(slot));
                }
            }
            // Only now may another fixture get the id: no entry is left under it.
            m_fixture_ids.release(fixture);
        }
        releaseObjects(released);
    }

    // m_fixture_id is computed through m_cache_ptr, so it relies on m_cache and m_cache_ptr being
    // declared and therefore initialized before it.
    LangCacheView::LangCacheView(const Fixture *fixture, std::shared_ptr<LangCache> cache)
        : m_fixture(fixture), m_cache(std::move(cache)), m_cache_ptr(m_cache.get()),
          m_fixture_id(m_cache_ptr->getFixtureId(fixture))
    {
    }

    LangCacheView::~LangCacheView()
    {
        // Drops every entry under the fixture's id, including ones added to the cache directly
        // rather than through this view.
        m_cache_ptr->releaseFixture(m_fixture);
    }

    void LangCacheView::add(std::uint64_t address, PyObject *object)
    {
        m_cache_ptr->add(m_fixture_id, address, object);
        // The address is remembered only after add returns, so a throwing add leaves the set
        // unchanged.
        m_addresses.insert(address);
    }

    PyObject *LangCacheView::get(std::uint64_t address) const
    {
        return m_cache_ptr->get(m_fixture_id, address);
    }

    void LangCacheView::erase(std::uint64_t address)
    {
        m_cache_ptr->erase(m_fixture_id, address, false, false);
        m_addresses.erase(address);
    }

    void LangCacheView::moveFrom(LangCacheView &source, std::uint64_t source_address, std::uint64_t target_address)
    {
        m_cache_ptr->move(*source.m_cache_ptr, source.m_fixture_id, source_address, m_fixture_id, target_address);
        // The source forgets the address even when it had no entry there.
        source.m_addresses.erase(source_address);
        m_addresses.insert(target_address);
    }

    void LangCacheView::clear(bool only_unreferenced, bool abandon)
    {
        std::unordered_set<std::uint64_t> addresses;
        addresses.swap(m_addresses);
        for (std::uint64_t address : addresses) {
            // Addresses whose erase returned false, because the object is referenced elsewhere,
            // are put back. Absent keys return true and are forgotten.
            if (!m_cache_ptr->erase(m_fixture_id, address, only_unreferenced, abandon)) {
                m_addresses.insert(address);
            }
        }
    }

}
