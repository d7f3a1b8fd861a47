// GC0: a fixture's garbage list. It knows every live C++ instance of a persistent
// object, collection, class or enum of the fixture, and drops the stored record
// behind an instance when the instance goes and nothing references the record.
//
// Stored form: a block vector of TypedAddress (u64 = storage class << 50 |
// unique address >> 14) naming, after each commit, the records that were
// unreferenced at that commit (still held by instances, or dropped while a
// commit ran); `collect` drops them the next time the prefix opens for writing.
// A commit changes only the items of the records it met (swapping the last item
// into a freed place), so its cost follows what changed, not what is listed.
//
// Per-type operations come from one process-wide table (GC0_SharedState) that
// the object model fills once; a type's position in it is its operations index,
// which the type keeps (GC0_OpsIndex<T>) and registers its instances under.
//
// Contract:
// - An instance is named by the pointer it registered with. The fixture hands
//   commitAllOf and flushAllOf the handles of its memspace's lists, so an
//   instance that derives from vtypeless must have that base at offset 0 (add
//   checks it).
// - erase decides a drop under the mutex but runs it after releasing it, under a
//   FixtureLock: a drop unreferences members and unregisters other instances.
//   While a commit guard exists, drops are recorded instead (the committing
//   thread holds the fixture lock exclusively); every later commit of the same
//   opening lists them again, until an instance of the record registers again or
//   `collect` drops them. Instances listed by one commit stay listed until a
//   commit meets them (or another instance of their record) referenced or they
//   unregister, so a live unreferenced record never falls off. A read-only list
//   never drops.
// - Under the mutex run hasRefs, getTypedAddress, commit and detach; after it
//   flush, drop and dropByAddress.
// - Thread-safe for registration and removal; the commit, flush, collect and
//   section passes run under the fixture's and the sections' locks.
#pragma once

#include "core/collections/vector/v_bvector.hpp"
#include "core/memory/swine_ptr.hpp"
#include "core/vspace/vtypeless.hpp"
#include "workspace/has_fixture.hpp"

#include <atomic>
#include <bit>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vln
{

    class Fixture;
    class ProcessTimer;

    namespace object_model
    {
        // storage class (top 14 bits) | address without the instance id (low 50 bits)
        struct TypedAddress
        {
            static constexpr std::uint64_t ADDRESS_MASK = 0x3FFFFFFFFFFFFull;

            std::uint64_t m_value = 0;

            static TypedAddress make(std::uint8_t storage_class, std::uint64_t unique_address)
            {
                return TypedAddress{(std::uint64_t(storage_class) << 50) | (unique_address >> 14)};
            }
            std::uint8_t getStorageClass() const { return static_cast<std::uint8_t>(m_value >> 50); }
            std::uint64_t getAddress() const { return m_value & ADDRESS_MASK; }
            bool operator==(const TypedAddress &) const = default;
        };
        static_assert(sizeof(TypedAddress) == 8);
    }

    // The operations of one type, in table order. Instances are passed as the
    // pointer they registered with. Only flush may be empty in a complete row.
    struct GC0_TypeOps
    {
        struct Address
        {
            std::uint64_t unique_address;
            std::uint8_t storage_class;
        };

        bool (*hasRefs)(const void *instance) = nullptr;
        void (*drop)(void *instance) = nullptr;
        void (*detach)(void *instance) = nullptr;
        void (*commit)(void *instance) = nullptr;
        Address (*getTypedAddress)(const void *instance) = nullptr;
        void (*dropByAddress)(swine_ptr<Fixture> &fixture, std::uint64_t address) = nullptr;
        void (*flush)(void *instance, bool discard) = nullptr;
        // For instances that are not handles themselves: commitAllOf commits
        // (and checks) them at every commit, not only when listed as modified.
        bool commit_every_time = false;
    };

    template <typename T> struct GC0_OpsIndex
    {
        static constexpr std::uint32_t NONE = 0xFFFFFFFFu;
        static inline std::uint32_t value = NONE;
    };

    class GC0_SharedState
    {
    public:
        // The process-wide table, made on first use.
        static std::shared_ptr<GC0_SharedState> instance();

        // Appends a row; returns its operations index. Fills the table once, before
        // any GC0 uses it (not guarded against concurrent use).
        std::uint32_t addTypeOps(std::uint8_t storage_class, const GC0_TypeOps &ops);
        // Appends a row that no storage class maps to (found through its instances only).
        std::uint32_t addUnmappedTypeOps(const GC0_TypeOps &ops);
        // The row a storage class maps to, if any.
        std::optional<std::uint32_t> findIndexOf(std::uint8_t storage_class) const;
        template <typename T> std::uint32_t registerType(std::uint8_t storage_class, const GC0_TypeOps &ops)
        {
            GC0_OpsIndex<T>::value = addTypeOps(storage_class, ops);
            return GC0_OpsIndex<T>::value;
        }

        const GC0_TypeOps &getOps(std::uint32_t index) const { return m_ops.at(index); }
        // InternalException for a storage class without a row.
        const GC0_TypeOps &getOpsOf(std::uint8_t storage_class) const;
        std::size_t size() const { return m_ops.size(); }

        bool isRegistered() const { return m_registered; }
        void setRegistered() { m_registered = true; }

    private:
        std::vector<GC0_TypeOps> m_ops;
        std::unordered_map<std::uint8_t, std::uint32_t> m_by_storage_class;
        bool m_registered = false;
    };

    namespace gc0_detail
    {
        // A hash map from a pointer or a 64-bit value to a small value, in one
        // array (open addressing, linear probing, deletion by backward shift):
        // the garbage list meets every instance made or committed, and a node
        // allocated per entry costs more than the work the entry stands for.
        // The key whose bits are all ones is never stored (neither pointers nor
        // TypedAddress values take it). Entries move on insertion and erasure:
        // a pointer to a value holds only until the next change.
        template <typename K, typename V> class FlatMap
        {
        public:
            FlatMap() = default;
            FlatMap(const FlatMap &) = delete;
            FlatMap &operator=(const FlatMap &) = delete;

            V *find(K key)
            {
                if (m_size == 0) {
                    return nullptr;
                }
                const std::uint64_t bits = bitsOf(key);
                for (std::size_t i = home(bits);; i = (i + 1) & m_mask) {
                    Cell &cell = m_cells[i];
                    if (cell.key == bits) {
                        return &cell.value;
                    }
                    if (cell.key == EMPTY) {
                        return nullptr;
                    }
                }
            }
            const V *find(K key) const { return const_cast<FlatMap *>(this)->find(key); }
            bool contains(K key) const { return find(key) != nullptr; }

            // The key's value and whether it was inserted (with `value`).
            std::pair<V *, bool> tryEmplace(K key, V value)
            {
                if (2 * (m_size + 1) > m_cells.size()) {
                    rebuild(m_cells.empty() ? 16 : 2 * m_cells.size());
                }
                const std::uint64_t bits = bitsOf(key);
                std::size_t i = home(bits);
                for (; m_cells[i].key != EMPTY; i = (i + 1) & m_mask) {
                    if (m_cells[i].key == bits) {
                        return {&m_cells[i].value, false};
                    }
                }
                m_cells[i].key = bits;
                m_cells[i].value = std::move(value);
                ++m_size;
                return {&m_cells[i].value, true};
            }
            void set(K key, V value)
            {
                auto [place, inserted] = tryEmplace(key, V{});
                *place = std::move(value);
            }

            bool erase(K key)
            {
                if (m_size == 0) {
                    return false;
                }
                const std::uint64_t bits = bitsOf(key);
                std::size_t i = home(bits);
                for (;; i = (i + 1) & m_mask) {
                    if (m_cells[i].key == bits) {
                        break;
                    }
                    if (m_cells[i].key == EMPTY) {
                        return false;
                    }
                }
                // Close the gap: pull back every later cell of the run whose home
                // is not cyclically within (hole, cell].
                --m_size;
                for (std::size_t j = (i + 1) & m_mask; m_cells[j].key != EMPTY; j = (j + 1) & m_mask) {
                    const std::size_t k = home(m_cells[j].key);
                    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
                    if (!stays) {
                        m_cells[i].key = m_cells[j].key;
                        m_cells[i].value = std::move(m_cells[j].value);
                        i = j;
                    }
                }
                m_cells[i].key = EMPTY;
                m_cells[i].value = V{};
                return true;
            }

            void clear()
            {
                m_cells.clear();
                m_mask = 0;
                m_shift = 0;
                m_size = 0;
            }
            std::size_t size() const { return m_size; }
            bool empty() const { return m_size == 0; }

            // Calls f(key, value) for every entry; f must not change the map.
            template <typename F> void forEach(F &&f)
            {
                for (Cell &cell : m_cells) {
                    if (cell.key != EMPTY) {
                        f(keyOf(cell.key), cell.value);
                    }
                }
            }
            template <typename F> void forEach(F &&f) const
            {
                for (const Cell &cell : m_cells) {
                    if (cell.key != EMPTY) {
                        f(keyOf(cell.key), cell.value);
                    }
                }
            }

        private:
            static constexpr std::uint64_t EMPTY = ~std::uint64_t(0);
            struct Cell
            {
                std::uint64_t key = EMPTY;
                V value{};
            };
            std::vector<Cell> m_cells;
            std::size_t m_mask = 0;
            unsigned m_shift = 0;
            std::size_t m_size = 0;

            static std::uint64_t bitsOf(K key)
            {
                if constexpr (std::is_pointer_v<K>) {
                    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
                } else {
                    return static_cast<std::uint64_t>(key);
                }
            }
            static K keyOf(std::uint64_t bits)
            {
                if constexpr (std::is_pointer_v<K>) {
                    return reinterpret_cast<K>(static_cast<std::uintptr_t>(bits));
                } else {
                    return static_cast<K>(bits);
                }
            }
            std::size_t home(std::uint64_t bits) const
            {
                return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> m_shift);
            }
            void rebuild(std::size_t cells)
            {
                std::vector<Cell> old(cells);
                old.swap(m_cells);
                m_mask = cells - 1;
                m_shift = 64 - static_cast<unsigned>(std::countr_zero(cells));
                m_size = 0;
                for (Cell &cell : old) {
                    if (cell.key != EMPTY) {
                        tryEmplace(keyOf(cell.key), std::move(cell.value));
                    }
                }
            }
        };
    }

    class GC0 : public has_fixture<v_bvector<object_model::TypedAddress>>
    {
    public:
        using TypedAddress = object_model::TypedAddress;

        // A new, empty list in the fixture's prefix.
        explicit GC0(const swine_ptr<Fixture> &fixture);
        // The list stored at `address`.
        GC0(const swine_ptr<Fixture> &fixture, AddressType address, bool read_only);
        GC0(const GC0 &) = delete;
        GC0 &operator=(const GC0 &) = delete;

        // While one exists, drops are deferred (the fixture's commit).
        class CommitGuard
        {
        public:
            explicit CommitGuard(GC0 &gc0) : m_gc0(gc0) { m_gc0.m_committing.store(1); }
            ~CommitGuard() { m_gc0.m_committing.store(0); }
            CommitGuard(const CommitGuard &) = delete;
            CommitGuard &operator=(const CommitGuard &) = delete;

        private:
            GC0 &m_gc0;
        };

        // Registers an instance whose record it has just made. Made inside an
        // atomic section, it is forgotten when the section is cancelled: its
        // record goes with the section.
        template <typename T> void add(T *instance) { addChecked(instance, true); }
        // Registers an instance that opened a stored record. It stays registered
        // whatever becomes of a section it was opened in: the record was there
        // before and stays.
        template <typename T> void addOpened(T *instance) { addChecked(instance, false); }
        // Registers under an explicit operations index (a moved instance).
        void add(void *instance, std::uint32_t ops_index, bool created = true);

        // Unregisters the instance, dropping its record when nothing references it
        // (unless no_drop). True when a drop ran.
        bool erase(const void *instance, bool no_drop = false);
        // Drops run one after another on the thread, never nested: runDrops runs
        // `first` and then every drop queued meanwhile (a record that a drop left
        // without references), until none is left; inside it, queueDrop queues one
        // (false when no drops run on this thread).
        static void runDrops(const std::function<void()> &first);
        static bool queueDrop(GC0 &gc0, std::uint64_t unique_address, std::uint8_t storage_class);
        // Unregisters without a drop; the operations index when the instance was in
        // the flush map.
        std::optional<std::uint32_t> tryRemove(const void *instance);

        void flushAllOf(const std::vector<vtypeless *> &instances, ProcessTimer *parent_timer = nullptr);
        void commitAllOf(const std::vector<vtypeless *> &instances, ProcessTimer *parent_timer = nullptr);
        void collect();
        void detachAll();
        // Drops the stored vector's cached handles.
        void detach();
        void beginAtomic();
        void endAtomic();
        void cancelAtomic();

        // Nonzero while this thread commits the live instances of a list (inside
        // commitAllOf): a number no other pass of the process had. What many
        // instances share (the class of many objects) needs committing only once
        // in it, as nothing committed in the pass changes it.
        static std::uint64_t currentCommitPass();

        const GC0_SharedState &getTypeOps() const { return *m_shared; }
        std::uint64_t size() const;
        bool isReadOnly() const { return m_read_only; }
        bool isLive(const void *instance) const;
        std::size_t getDeferredCount() const;

    private:
        std::atomic<std::uint8_t> m_committing{0};
        std::shared_ptr<GC0_SharedState> m_shared;
        std::uint8_t m_read_only = 0;
        // Each live instance's operations index, whether it is listed and under
        // which record (TypedAddress value), and the commit pass that last reached
        // it (m_passes counts this list's passes).
        struct Live
        {
            static constexpr std::uint32_t LAST_PASS = 0x7FFFFFFFu;
            std::uint64_t typed = 0;
            std::uint32_t ops_index = 0;
            std::uint32_t pass : 31 = 0;
            std::uint32_t listed : 1 = 0;
        };
        gc0_detail::FlatMap<const void *, Live> m_live;
        std::uint32_t m_passes = 0;
        std::unordered_map<const void *, std::uint32_t> m_flush_map;
        // The live instances whose type is committed at every commit (commit_every_time).
        std::unordered_map<const void *, std::uint32_t> m_every_commit;
        std::unordered_map<std::uint64_t, std::uint8_t> m_deferred;
        // Records whose drop a commit deferred (as TypedAddress values): they stay on
        // the stored list until `collect` drops them or an instance of theirs
        // registers again (which then keeps them listed while it lives).
        std::unordered_set<std::uint64_t> m_carried;
        // Listed instances (Live::listed) are the unreferenced live instances as the
        // last commit that met them found them. They stay listed until a commit finds
        // them (or another instance of their record) referenced, or they unregister:
        // a record's count only rises through a write of its own handle, which puts
        // the handle on the modified list.
        std::size_t m_listed_count = 0;
        // The listed instances of each record: nearly always one.
        struct ListedRecord
        {
            const void *first = nullptr;
            std::unique_ptr<std::vector<const void *>> more;
        };
        gc0_detail::FlatMap<std::uint64_t, ListedRecord> m_listed_by_record;
        // Records whose place on the stored list may have changed since the last commit.
        std::vector<std::uint64_t> m_dirty;
        // The stored list as this opening wrote it, and where each record is in it;
        // touched only by the commit and collect passes (under the fixture's lock).
        std::vector<std::uint64_t> m_stored;
        gc0_detail::FlatMap<std::uint64_t, std::uint64_t> m_stored_at;
        // False until this opening has written (or emptied) the stored list: the
        // first commit rewrites it whole.
        bool m_stored_known = false;
        // A commit ran inside the open atomic section; cancelling it rolls the stored
        // list and the counts back, so the next commit asks every live instance again.
        bool m_committed_in_section = false;
        bool m_recheck_live = false;
        std::vector<std::uint64_t> m_deferred_in_section;
        // Nulls the instance's entries in the lists of the open section (under the mutex).
        void forgetInSectionLocked(const void *instance);
        template <typename T> void addChecked(T *instance, bool created)
        {
            if constexpr (std::is_base_of_v<vtypeless, T>) {
                checkHandleFirst(static_cast<const void *>(instance),
                                 static_cast<const void *>(static_cast<const vtypeless *>(instance)));
            }
            add(static_cast<void *>(instance), GC0_OpsIndex<T>::value, created);
        }

        std::uint8_t m_atomic = 0;
        std::vector<const void *> m_created_in_section;
        // Instances that opened a stored record inside the section, and the unique
        // addresses of the records made inside it: at a cancel, an instance opened
        // of a record made inside goes too.
        std::vector<const void *> m_opened_in_section;
        std::unordered_set<std::uint64_t> m_made_in_section;
        mutable std::mutex m_mutex;

        static void checkHandleFirst(const void *instance, const void *handle);
        void clearVector();
        // Under the mutex.
        void listLocked(const void *instance, std::uint64_t typed);
        void unlistLocked(const void *instance);
        void unlistRecordLocked(std::uint64_t typed);
        bool isWantedLocked(std::uint64_t typed) const;
        // Brings the stored list in line with the records given (TypedAddress values
        // with whether each belongs on it); not under the mutex.
        void writeStored(const std::vector<std::pair<std::uint64_t, bool>> &changes);
    };

}
