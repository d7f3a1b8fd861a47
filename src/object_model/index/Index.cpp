/*
 * Keeps a persisted index of (key, object) pairs in a range tree whose keys are signed or unsigned
 * 64-bit words, with null keys held in a separate block. Adds and removes are not written at once:
 * they are buffered in the Builder's per-key-type IndexBuilder, which also holds a Python
 * reference to each value. The buffer is written into the tree in bulk by flush, which happens on
 * every read (size, range, sort, getItems), on commit, through the GC0 flush callback and in the
 * destructor. The first buffered change lists the index in the fixture's pending list and calls
 * the change callback with true; the flush that empties the buffer calls it with false. The key
 * type is fixed by the first key: integers give INT64, datetimes, dates and times give UINT64, and
 * null-only changes made before that wait in an INT64 builder.
 */
#include "object_model/index/Index.hpp"
#include "object_model/index/IndexChanges.hpp"

#include "core/python/TypeId.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/MutationLog.hpp"

#include <algorithm>
#include <atomic>

namespace vln::object_model
{

    namespace
    {
        // Turns a held Python value back into its memo object. Only values that passed prepare are
        // held, so a failure here is internal.
        MemoRef memoObjectOf(PyObject *held)
        {
            MemoRef object = tryGetMemoRef(held);
            if (!object) {
                THROWF(InternalException) << "Index: a held value is no memo object";
            }
            return object;
        }

        // Only the int64 and uint64 specializations exist. The signed one takes the Python integer
        // as it is.
        template <typename K> K convertKey(PyObject *key);
        template <> std::int64_t convertKey<std::int64_t>(PyObject *key) { return python::extractInt64(key); }
        // Aware datetimes and times and decimals pack into words whose order is
        // not the order of their values (wall time before offset, sign last):
        // an ordered index must not take them, not even once its type is fixed.
        bool keepsOrder(TypeId type_id)
        {
            return type_id != TypeId::DATETIME_TZ && type_id != TypeId::TIME_TZ && type_id != TypeId::DECIMAL;
        }

        // Once an index's type is UINT64, later keys skip getIndexDataType, so this check is the
        // only thing that refuses the types whose packed order is wrong.
        template <> std::uint64_t convertKey<std::uint64_t>(PyObject *key)
        {
            if (const TypeId type_id = python::getTypeId(key); !keepsOrder(type_id)) {
                THROWF(InputException) << "Unsupported index key type: " << static_cast<unsigned>(type_id);
            }
            return python::extractUInt64(key);
        }

        // Keyed pairs in key order, then null-key pairs in address order.
        template <typename K>
        void collectItems(RangeTree<K> &tree, std::vector<std::pair<std::optional<std::uint64_t>, UniqueAddress>> &out)
        {
            // Gathers every item from every block of the tree, then sorts them by key, so the
            // output is in key order whatever order the blocks are in.
            std::vector<typename RangeTree<K>::ItemT> items;
            for (auto at = tree.getIndex().begin(); !at.isEnd(); ++at) {
                const auto block = at->getBlockPtr()(tree.getMemspace());
                for (auto i = block.begin(); !i.isEnd(); ++i) {
                    items.push_back(*i);
                }
            }
            std::sort(items.begin(), items.end(), typename RangeTree<K>::ItemT::KeyComp());
            for (const auto &item : items) {
                // Signed keys are cast to the unsigned word: -1 comes out as 0xFFFFFFFFFFFFFFFF,
                // so a caller must read the key according to the index's key type.
                out.emplace_back(static_cast<std::uint64_t>(item.getKey()), item.getValue());
            }
            // Null-key pairs come after all keyed pairs. With no null block, none are appended.
            if (const auto nulls = tree.openNullBlock()) {
                for (auto i = nulls->begin(); !i.isEnd(); ++i) {
                    out.emplace_back(std::nullopt, i->getValue());
                }
            }
        }

        // __builtin_unreachable marks the point after the throw as dead, which lets the
        // [[noreturn]] hold and lets callers end a switch on it.
        [[noreturn]] void unsupportedDataType(std::uint16_t type)
        {
            THROWF(InputException) << "Unsupported index data type: " << type;
            __builtin_unreachable();
        }
    }

    // Type-erased operations the GC0 uses on an Index: whether it has references, destroy, detach,
    // commit, its address tagged with the VLN_INDEX storage class, opening by address, and flush
    // or discard.
    GC0_TypeOps indexTypeOps()
    {
        return GC0_TypeOps{
            [](const void *instance) { return static_cast<const Index *>(instance)->hasRefs(); },
            [](void *instance) { static_cast<Index *>(instance)->destroy(); },
            [](void *instance) { static_cast<Index *>(instance)->detach(); },
            [](void *instance) { static_cast<Index *>(instance)->commit(); },
            [](const void *instance) {
                return GC0_TypeOps::Address{static_cast<const Index *>(instance)->getUniqueAddress().getValue(),
                                            std::uint8_t(StorageClass::VLN_INDEX)};
            },
            // Opening registers the index; letting it go lets the list drop it.
            [](swine_ptr<Fixture> &fixture, std::uint64_t address) { Index opened(fixture, address); },
            [](void *instance, bool discard) { static_cast<Index *>(instance)->flushOp(discard); }};
    }

    // Maps the Python type of an index's first key to its key type. Every other type throws,
    // including the aware datetime, aware time and decimal types that keepsOrder rejects.
    std::uint16_t getIndexDataType(TypeId type_id)
    {
        switch (type_id) {
        case TypeId::INTEGER:
            return IndexKeyType::INT64;
        case TypeId::DATETIME:
        case TypeId::DATE:
        case TypeId::TIME:
            return IndexKeyType::UINT64;
        default:
            THROWF(InputException) << "Unsupported index key type: " << static_cast<unsigned>(type_id);
            __builtin_unreachable();
        }
    }

    namespace
    {
        // Process-wide counter, raised by each flush that had buffered operations and by each
        // destroy. Comparing two readings of orderedIndexChanges shows whether any ordered index
        // changed in between.
        std::atomic<std::uint64_t> ordered_index_changes{0};
    }

    std::uint64_t orderedIndexChanges() { return ordered_index_changes.load(std::memory_order_acquire); }

    // acq_rel pairs with the acquire load in orderedIndexChanges.
    void noteOrderedIndexChange() { ordered_index_changes.fetch_add(1, std::memory_order_acq_rel); }

    // --- IndexBuilder ---

    template <typename K> void IndexBuilder<K>::hold(std::uint64_t address, PyObject *object)
    {
        // One Python reference per address: only the first hold of an address takes a reference,
        // and later holds of the same address keep the first object.
        if (m_held.emplace(address, object).second) {
            Py_INCREF(object);
        }
    }

    // Writes the buffered operations into the tree, then drops the held Python references. The
    // callbacks look up the held object of an address and move that memo object's reference count
    // by one. m_held.at throws for an address that was never held.
    template <typename K> void IndexBuilder<K>::flush(RangeTree<K> &tree)
    {
        using ItemT = typename RangeTree<K>::ItemT;
        const typename RangeTree<K>::CallbackT unref = [this](UniqueAddress address) {
            memoObjectOf(m_held.at(address.getValue())).visit([](auto &object) { object.decRef(false); });
        };
        const typename RangeTree<K>::CallbackT ref = [this](UniqueAddress address) {
            memoObjectOf(m_held.at(address.getValue())).visit([](auto &object) { object.incRef(false); });
        };
        // The counter rises even when the tree ends up unchanged, for example when only absent
        // pairs were removed.
        if (!m_removes.empty() || !m_null_removes.empty() || !m_adds.empty() || !m_null_adds.empty()) {
            noteOrderedIndexChange();
        }
        // Removes run before adds. A remove followed by an add of the same pair is in both sets,
        // because an add does not cancel a remove, so the stored pair is first erased and then
        // inserted again. In the other order the pair would end up missing.
        if (!m_removes.empty()) {
            std::vector<ItemT> items;
            for (const auto &[key, address] : m_removes) {
                items.emplace_back(key, UniqueAddress::fromValue(address));
            }
            // The pairs are sorted with the tree's key comparison before the bulk erase.
            std::sort(items.begin(), items.end(), typename ItemT::KeyComp());
            RangeTree<K>::RangeIterator::bulkErase(tree, items.begin(), items.end(), &unref);
            m_removes.clear();
        }
        if (!m_null_removes.empty()) {
            std::vector<NullKeyItem> items;
            for (std::uint64_t address : m_null_removes) {
                items.emplace_back(UniqueAddress::fromValue(address));
            }
            std::sort(items.begin(), items.end(), NullKeyItem::Comp());
            // eraseNullKeys returns how many it erased, and the tree's size is lowered by that
            // count. insertNullKeys below raises it the same way.
            tree.subSize(tree.eraseNullKeys(items.begin(), items.end(), &unref));
            m_null_removes.clear();
        }
        if (!m_adds.empty()) {
            std::vector<ItemT> items;
            for (const auto &[key, address] : m_adds) {
                items.emplace_back(key, UniqueAddress::fromValue(address));
            }
            RangeTree<K>::RangeIterator::bulkInsert(tree, items.begin(), items.end(), &ref);
            m_adds.clear();
        }
        if (!m_null_adds.empty()) {
            std::vector<NullKeyItem> items;
            for (std::uint64_t address : m_null_adds) {
                items.emplace_back(UniqueAddress::fromValue(address));
            }
            std::sort(items.begin(), items.end(), NullKeyItem::Comp());
            tree.addSize(tree.insertNullKeys(items.begin(), items.end(), &ref));
            m_null_adds.clear();
        }
        // Released only after every tree operation, because the callbacks read m_held.
        release();
    }

    // Drops the buffered operations but not the held Python references, which only release gives
    // back.
    template <typename K> void IndexBuilder<K>::clear()
    {
        m_removes.clear();
        m_adds.clear();
        m_null_removes.clear();
        m_null_adds.clear();
    }

    // Empties m_held before any Py_DECREF. A decref can free an object and run Python code, and
    // that code must not find the map half-released.
    template <typename K> void IndexBuilder<K>::release()
    {
        std::unordered_map<std::uint64_t, PyObject *> held;
        held.swap(m_held);
        for (auto &[address, object] : held) {
            Py_DECREF(object);
        }
    }

    // Explicit instantiations for the two key types the index supports.
    template class IndexBuilder<std::int64_t>;
    template class IndexBuilder<std::uint64_t>;

    // --- Index::Builder ---

    bool Index::Builder::empty() const
    {
        // Answers true only when a builder exists and has buffered operations. It answers false
        // for no builder and for an idle one. Every caller in this file reads it as "something is
        // pending".
        return std::visit(
            [](const auto &builder) {
                if constexpr (std::is_same_v<std::decay_t<decltype(builder)>, std::monostate>) {
                    return false;
                } else {
                    return !builder->empty();
                }
            },
            m_builder);
    }

    // Creates the int64 builder if another alternative is held. Assigning over a uint64 builder
    // discards that builder.
    IndexBuilder<std::int64_t> &Index::Builder::int64()
    {
        if (!std::holds_alternative<std::shared_ptr<IndexBuilder<std::int64_t>>>(m_builder)) {
            m_builder = std::make_shared<IndexBuilder<std::int64_t>>();
        }
        return *std::get<std::shared_ptr<IndexBuilder<std::int64_t>>>(m_builder);
    }

    IndexBuilder<std::uint64_t> &Index::Builder::uint64()
    {
        if (!std::holds_alternative<std::shared_ptr<IndexBuilder<std::uint64_t>>>(m_builder)) {
            m_builder = std::make_shared<IndexBuilder<std::uint64_t>>();
        }
        return *std::get<std::shared_ptr<IndexBuilder<std::uint64_t>>>(m_builder);
    }

    // After detach marks the builder stale, this re-reads the key type from the record, if the
    // record exists. Pending keyed operations keep the type they were buffered under.
    void Index::Builder::sync() const
    {
        if (!m_stale || m_index->isNull()) {
            return;
        }
        const std::uint16_t stored = (*m_index)->m_key_type;
        m_stale = false;
        m_stored = stored;
        if (!empty()) {
            // Nothing pending (`empty` answers true when something is).
            m_current = stored;
        }
    }

    // Example: addNull(x) on a new index buffers into an int64 builder while the type is UNKNOWN.
    // A later add with a date key gives UINT64, so the null operations and held references move to
    // a new uint64 builder before the key is buffered.
    void Index::Builder::update(TypeId type_id)
    {
        sync();
        const std::uint16_t type = getIndexDataType(type_id);
        if (m_current == IndexKeyType::UNKNOWN && type == IndexKeyType::UINT64) {
            if (auto *old = std::get_if<std::shared_ptr<IndexBuilder<std::int64_t>>>(&m_builder)) {
                // Only null operations can be pending before the first key: they carry over.
                auto replacement = std::make_shared<IndexBuilder<std::uint64_t>>();
                replacement->m_null_removes = std::move((*old)->m_null_removes);
                replacement->m_null_adds = std::move((*old)->m_null_adds);
                replacement->m_held.swap((*old)->m_held);
                m_builder = std::move(replacement);
            }
        }
        m_current = type;
    }

    // With nothing pending, no tree is opened or created, but the builder is still dropped and a
    // changed key type is still stored. UNKNOWN holding only null operations writes into an int64
    // tree.
    void Index::Builder::flush()
    {
        if (std::holds_alternative<std::monostate>(m_builder)) {
            return;
        }
        sync();
        const bool pending = empty();
        switch (m_current) {
        case IndexKeyType::UNKNOWN:
        case IndexKeyType::INT64:
            if (pending) {
                int64().flush(m_index->openTree<std::int64_t>(true));
            }
            break;
        case IndexKeyType::UINT64:
            if (pending) {
                uint64().flush(m_index->openTree<std::uint64_t>(true));
            }
            break;
        default:
            unsupportedDataType(m_current);
        }
        m_builder = std::monostate();
        if (pending) {
            // The tree was written: the record joins this transaction's modified
            // handles, so the commit detaches the tree's cached handles with it
            // (a later transaction must not write through mappings of this one).
            (void)m_index->modify();
        }
        // Example: the first flush after the first date key has m_current UINT64 and m_stored
        // UNKNOWN, so the record's key type becomes UINT64 here.
        if (m_current != m_stored) {
            m_stored = m_current;
            m_index->modify().m_key_type = m_current;
        }
    }

    // Besides dropping the operations, this restores the current key type to the stored one, so a
    // type chosen only by the rolled-back operations is forgotten.
    void Index::Builder::rollback()
    {
        if (std::holds_alternative<std::monostate>(m_builder)) {
            return;
        }
        std::visit(
            [](auto &builder) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(builder)>, std::monostate>) {
                    builder->clear();
                }
            },
            m_builder);
        m_current = m_stored;
        m_builder = std::monostate();
    }

    // --- Index ---

    Index::Index(const swine_ptr<Fixture> &fixture) : has_fixture(fixture)
    {
        // A new record is allocated, and its instance id comes from the allocation. It joins the
        // address to form the unique address.
        std::uint16_t instance_id = 0;
        void *bytes = initNewUnique(*fixture, sizeof(o_index), {}, instance_id);
        auto *record = new (bytes) o_index();
        record->m_instance_id = instance_id;
        // A new index always gets a mutation log. An opened one gets one only with read_write
        // access.
        m_mutation_log = fixture->createMutationLog();
        registerGC0(*fixture);
    }

    // Opens an existing record and seeds the builder with the stored key type. It registers with
    // the GC0 as opened rather than created.
    Index::Index(const swine_ptr<Fixture> &fixture, AddressType address)
        : has_fixture(fixture, mptr(*fixture, address))
    {
        m_builder.setStored((*this)->m_key_type);
        if (fixture->getAccessType() == AccessType::read_write) {
            m_mutation_log = fixture->createMutationLog();
        }
        registerGC0(*fixture, false);
    }

    // Unlists itself first so a fixture flush cannot reach a dying instance, then leaves the GC0,
    // then flushes pending operations if the fixture is still open. Anything left, such as a flush
    // that threw, is rolled back.
    Index::~Index()
    {
        try {
            if (swine_ptr<Fixture> fixture = tryGetFixture(); fixture && !fixture->isClosed()) {
                unlistPending(*fixture);
            }
            if (m_gc0_registered) {
                m_gc0_registered = false;
                if (swine_ptr<Fixture> fixture = tryGetFixture()) {
                    if (GC0 *gc0 = fixture->getGC0()) {
                        gc0->erase(this);
                    }
                }
            }
            if (!isNull() && m_builder.empty()) {
                if (swine_ptr<Fixture> fixture = tryGetFixture(); fixture && !fixture->isClosed()) {
                    FixtureLock lock(fixture);
                    m_builder.flush();
                }
            }
        } catch (...) {
            // A destructor cannot report: what was pending is lost with the instance.
        }
        try {
            m_builder.rollback();
        } catch (...) {
        }
    }

    // m_gc0_registered is set only when the fixture has a GC0. The destructor and moveTo use it to
    // decide whether to unregister.
    void Index::registerGC0(Fixture &fixture, bool created)
    {
        registerTypeOps();
        if (GC0 *gc0 = fixture.getGC0()) {
            if (created) {
                gc0->add(this);
            } else {
                gc0->addOpened(this);
            }
            m_gc0_registered = true;
        }
    }

    UniqueAddress Index::getUniqueAddress() const { return UniqueAddress(getAddress(), (*this)->m_instance_id); }

    // An index has references when either its tag count or its object count is non-zero.
    bool Index::hasRefs() const
    {
        const auto [tags, objects] = (*this)->m_header.getRefs();
        return tags != 0 || objects != 0;
    }

    std::uint16_t Index::getStoredKeyType() const { return (*this)->m_key_type; }

    // getFixture is called before the record is changed. Its result is not used.
    void Index::incRef(bool tag)
    {
        (void)getFixture();
        modify().m_header.incRef(tag);
    }

    void Index::decRef(bool tag)
    {
        (void)getFixture();
        modify().m_header.decRef(tag);
    }

    // The change callback is optional. Without one, the pending and flush notifications are
    // dropped.
    void Index::callChange(bool pending)
    {
        if (m_change_callback) {
            m_change_callback(pending);
        }
    }

    // An object without an instance gets one in the index's fixture before its address is taken.
    // first_pending is true when nothing was pending before this operation, so afterBuffered can
    // tell the operation that starts a pending period.
    std::uint64_t Index::prepare(PyObject *value, const swine_ptr<Fixture> &fixture, bool &first_pending)
    {
        // A memo object, or the one a weak proxy holds; made first when it is pending.
        MemoRef target = tryGetMemoRef(value);
        if (!target) {
            THROWF(InputException) << "Expected a memo object";
        }
        target.visit([&](auto &object) {
            if (!object.hasInstance()) {
                object.postInit(fixture);
            }
        });
        return target.visit([&](auto &object) {
            if (&object.getMemspace() != fixture.get()) {
                // The pair would count a reference in one prefix and name an address in another.
                THROWF(InputException) << "Index items must be objects of the index's prefix";
            }
            first_pending = !m_builder.empty();
            return object.getUniqueAddress().getValue();
        });
    }

    // The builder's type changes only when it differs from the chosen type, which happens only
    // while the type is still UNKNOWN.
    template <typename K, typename Apply>
    void Index::bufferKeyed(FixtureLock &lock, PyObject *key, PyObject *value, std::uint16_t type, Apply apply)
    {
        // Everything that can fail comes before the first change.
        const K k = convertKey<K>(key);
        bool first_pending = false;
        const std::uint64_t address = prepare(value, lock.get(), first_pending);
        if (m_builder.current() != type) {
            m_builder.update(python::getTypeId(key));
        }
        if constexpr (std::is_same_v<K, std::int64_t>) {
            apply(m_builder.int64(), k, address);
        } else {
            apply(m_builder.uint64(), k, address);
        }
        afterBuffered(lock, first_pending);
    }

    // The key type comes from the key only while the index's type is UNKNOWN. After that, every
    // key goes through the fixed type's conversion, which throws for keys it cannot take. The
    // fixture lock is held for the whole operation.
    template <typename Apply> void Index::bufferKeyed(PyObject *key, PyObject *value, Apply apply)
    {
        FixtureLock lock(getFixture());
        const std::uint16_t type = m_builder.current() == IndexKeyType::UNKNOWN
                                       ? getIndexDataType(python::getTypeId(key))
                                       : m_builder.current();
        if (type == IndexKeyType::UINT64) {
            bufferKeyed<std::uint64_t>(lock, key, value, type, apply);
        } else {
            bufferKeyed<std::int64_t>(lock, key, value, type, apply);
        }
    }

    // A None key means a null-key pair.
    void Index::add(PyObject *key, PyObject *value)
    {
        if (key == Py_None) {
            addNull(value);
            return;
        }
        bufferKeyed(key, value, [value](auto &builder, auto k, std::uint64_t address) {
            builder.m_adds.emplace(k, address);
            builder.hold(address, value);
        });
    }

    void Index::remove(PyObject *key, PyObject *value)
    {
        if (key == Py_None) {
            removeNull(value);
            return;
        }
        bufferKeyed(key, value, [value](auto &builder, auto k, std::uint64_t address) {
            // A remove cancels a pending add of the pair, and is kept itself: the
            // pair may be stored already (an add of a stored pair is pending
            // too), and removing an absent pair changes nothing at the flush.
            // An add never cancels a remove.
            const auto pair = std::make_pair(k, address);
            builder.m_adds.erase(pair);
            builder.m_removes.insert(pair);
            builder.hold(address, value);
        });
    }

    // Null operations go to the uint64 builder only once the type is UINT64. While it is UNKNOWN
    // they go to the int64 builder, and update moves them across if needed.
    template <typename Apply> void Index::bufferNull(PyObject *value, Apply apply)
    {
        FixtureLock lock(getFixture());
        bool first_pending = false;
        const std::uint64_t address = prepare(value, lock.get(), first_pending);
        if (m_builder.current() == IndexKeyType::UINT64) {
            apply(m_builder.uint64(), address);
        } else {
            apply(m_builder.int64(), address);
        }
        afterBuffered(lock, first_pending);
    }

    // The mutation log is marked dirty on every buffered operation, not only the first one.
    void Index::afterBuffered(FixtureLock &lock, bool first_pending)
    {
        if (first_pending && m_builder.empty()) {
            // Listed once: the fixture's flush goes over the list as it was when
            // it began, and a flush may let this index go.
            auto &pending = lock->getPending();
            if (std::find(pending.begin(), pending.end(), static_cast<vtypeless *>(this)) == pending.end()) {
                pending.push_back(this);
            }
            callChange(true);
        }
        if (m_mutation_log) {
            m_mutation_log->setDirty();
        }
    }

    // A null add does not cancel a pending null remove of the same address.
    void Index::addNull(PyObject *value)
    {
        bufferNull(value, [value](auto &builder, std::uint64_t address) {
            builder.m_null_adds.insert(address);
            builder.hold(address, value);
        });
    }

    // Example: addNull(x) then removeNull(x) leaves no null add and a null remove of x, which
    // erases x at the flush only if x was stored.
    void Index::removeNull(PyObject *value)
    {
        bufferNull(value, [value](auto &builder, std::uint64_t address) {
            builder.m_null_adds.erase(address);
            builder.m_null_removes.insert(address);
            builder.hold(address, value);
        });
    }

    // Caches one tree object per key type. Both are opened from the record's single m_tree
    // address, so the K asked for must match the stored key type. With create set, a missing tree
    // is allocated and its address written to the record. Without it, a missing tree throws.
    template <typename K> RangeTree<K> &Index::openTree(bool create)
    {
        auto &tree = [this]() -> std::shared_ptr<RangeTree<K>> & {
            if constexpr (std::is_same_v<K, std::int64_t>) {
                return m_tree_int;
            } else {
                return m_tree_uint;
            }
        }();
        if (!tree) {
            const std::uint64_t address = (*this)->m_tree;
            if (address != 0) {
                tree = std::make_shared<RangeTree<K>>(mptr(getMemspace(), address));
            } else if (create) {
                tree = std::make_shared<RangeTree<K>>(getMemspace());
                modify().m_tree = tree->getAddress();
            } else {
                THROWF(InternalException) << "Index: no tree";
            }
        }
        return *tree;
    }

    // Returns null when the record names no tree, instead of throwing.
    template <typename K> RangeTree<K> *Index::tryOpenTree()
    {
        if ((*this)->m_tree == 0) {
            return nullptr;
        }
        return &openTree<K>(false);
    }

    // Makes reads see buffered changes. The false callback here pairs with the true call that
    // afterBuffered made.
    void Index::flushForRead()
    {
        if (m_builder.empty()) {
            FixtureLock lock(getFixture());
            m_builder.flush();
            unlistPending(*lock);
            callChange(false);
        }
    }

    // An index without a tree has size 0. The tree is chosen by the current key type, and UNKNOWN
    // reads as INT64.
    std::uint64_t Index::size()
    {
        flushForRead();
        (void)getFixture();
        if ((*this)->m_tree == 0) {
            return 0;
        }
        switch (m_builder.current()) {
        case IndexKeyType::UNKNOWN:
        case IndexKeyType::INT64:
            return openTree<std::int64_t>(false).size();
        case IndexKeyType::UINT64:
            return openTree<std::uint64_t>(false).size();
        default:
            unsupportedDataType(m_builder.current());
        }
    }

    // Shares ownership of the cached tree with the iterators, or returns null when there is no
    // tree.
    template <typename K> RangeTreePtr<K> Index::treePtr()
    {
        if (!tryOpenTree<K>()) {
            return nullptr;
        }
        if constexpr (std::is_same_v<K, std::int64_t>) {
            return m_tree_int;
        } else {
            return m_tree_uint;
        }
    }

    // Both bounds are inclusive, and a missing or None bound leaves that side open. Example:
    // range(5, None) yields keys of 5 and above. Null-key pairs are placed by null_first.
    template <typename K>
    std::unique_ptr<IteratorFactory> Index::rangeOf(PyObject *low, PyObject *high, bool null_first)
    {
        const auto bound = [](PyObject *key) -> std::optional<K> {
            if (!key || key == Py_None) {
                return std::nullopt;
            }
            return convertKey<K>(key);
        };
        const KeyRange<K> keys(bound(low), true, bound(high), true);
        return RangeIteratorFactory<K>::forIndex(*this, treePtr<K>(), keys, null_first);
    }

    std::unique_ptr<IteratorFactory> Index::range(PyObject *low, PyObject *high, bool null_first)
    {
        flushForRead();
        (void)getFixture();
        switch (m_builder.current()) {
        case IndexKeyType::UNKNOWN:
        case IndexKeyType::INT64:
            return rangeOf<std::int64_t>(low, high, null_first);
        case IndexKeyType::UINT64:
            return rangeOf<std::uint64_t>(low, high, null_first);
        default:
            unsupportedDataType(m_builder.current());
        }
    }

    // Sorts the results of an unsorted query by this index's keys. The overload below takes an
    // already sorted iterator instead.
    std::unique_ptr<SortedIterator> Index::sort(std::unique_ptr<FT_Iterator> query, bool ascending, bool null_first)
    {
        flushForRead();
        (void)getFixture();
        switch (m_builder.current()) {
        case IndexKeyType::UNKNOWN:
        case IndexKeyType::INT64:
            return std::make_unique<RT_SortIterator<std::int64_t>>(*this, treePtr<std::int64_t>(), std::move(query),
                                                                   ascending, null_first);
        case IndexKeyType::UINT64:
            return std::make_unique<RT_SortIterator<std::uint64_t>>(*this, treePtr<std::uint64_t>(),
                                                                    std::move(query), ascending, null_first);
        default:
            unsupportedDataType(m_builder.current());
        }
    }

    std::unique_ptr<SortedIterator> Index::sort(std::unique_ptr<SortedIterator> sorted, bool ascending,
                                                bool null_first)
    {
        flushForRead();
        (void)getFixture();
        switch (m_builder.current()) {
        case IndexKeyType::UNKNOWN:
        case IndexKeyType::INT64:
            return std::make_unique<RT_SortIterator<std::int64_t>>(*this, treePtr<std::int64_t>(), ascending,
                                                                   null_first, std::move(sorted));
        case IndexKeyType::UINT64:
            return std::make_unique<RT_SortIterator<std::uint64_t>>(*this, treePtr<std::uint64_t>(), ascending,
                                                                    null_first, std::move(sorted));
        default:
            unsupportedDataType(m_builder.current());
        }
    }

    // Flushes first, then collects from the tree of the current key type. Without a tree the
    // result is empty.
    std::vector<std::pair<std::optional<std::uint64_t>, UniqueAddress>> Index::getItems()
    {
        flushForRead();
        std::vector<std::pair<std::optional<std::uint64_t>, UniqueAddress>> result;
        const auto collect = [&result](auto *tree) {
            if (tree) {
                collectItems(*tree, result);
            }
        };
        if (m_builder.current() == IndexKeyType::UINT64) {
            collect(tryOpenTree<std::uint64_t>());
        } else {
            collect(tryOpenTree<std::int64_t>());
        }
        return result;
    }

    void Index::flushOp(bool discard)
    {
        // The callback's true and false calls pair up: only a flush that had
        // something pending gives the reference back (which may end this index,
        // so it comes last).
        const bool pending = m_builder.empty();
        // discard drops the buffer. Otherwise the buffer is written, but only while the record
        // exists.
        if (discard) {
            m_builder.rollback();
        } else if (!isNull()) {
            m_builder.flush();
        }
        if (pending) {
            callChange(false);
        }
    }

    // Removes every listing of this index from the fixture's pending list.
    void Index::unlistPending(Fixture &fixture)
    {
        auto &pending = fixture.getPending();
        pending.erase(std::remove(pending.begin(), pending.end(), static_cast<vtypeless *>(this)), pending.end());
    }

    // Writes the buffer before detaching. Unlike detach, the cached tree objects are kept and only
    // detached.
    void Index::commit()
    {
        if (!isNull()) {
            m_builder.flush();
        }
        if (m_tree_int) {
            m_tree_int->detach();
        }
        if (m_tree_uint) {
            m_tree_uint->detach();
        }
        v_object::detach();
    }

    void Index::detach()
    {
        // The record may name another tree now, or none: a cancelled section
        // takes back a tree made inside it together with the allocations under
        // it. The tree objects are opened again from the record when needed.
        if (m_tree_int) {
            m_tree_int->detach();
            m_tree_int.reset();
        }
        if (m_tree_uint) {
            m_tree_uint->detach();
            m_tree_uint.reset();
        }
        v_object::detach();
        m_builder.markStale();
    }

    // Order matters: pending operations are discarded before the tree is torn down. Each stored
    // pair gives back one OBJECT_REF reference of its object, then the tree's storage and the
    // record are freed. The tree is chosen by the stored key type, which equals the current type
    // after the rollback.
    void Index::destroy()
    {
        noteOrderedIndexChange();
        m_mutation_log.reset();
        m_builder.rollback();
        swine_ptr<Fixture> fixture = getFixture();
        if (const std::uint64_t tree_address = (*this)->m_tree; tree_address != 0) {
            const typename RangeTree<std::int64_t>::CallbackT unref = [&fixture](UniqueAddress address) {
                unrefMember(fixture, StorageClass::OBJECT_REF, address.getAddress());
            };
            if (m_builder.stored() == IndexKeyType::UINT64) {
                openTree<std::uint64_t>(false).destroy(&unref);
            } else {
                openTree<std::int64_t>(false).destroy(&unref);
            }
            m_tree_int.reset();
            m_tree_uint.reset();
            fixture->free(tree_address);
        }
        v_object::destroy();
    }

    std::pair<std::uint32_t, std::uint32_t> Index::getRefs() const { return (*this)->m_header.getRefs(); }

    // Pending adds, keyed or null, or a non-empty tree stop a move. Pending removes alone do not.
    void Index::checkMovable()
    {
        bool holds_pairs = false;
        std::visit(
            [&holds_pairs](const auto &builder) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(builder)>, std::monostate>) {
                    holds_pairs = !builder->m_adds.empty() || !builder->m_null_adds.empty();
                }
            },
            m_builder.m_builder);
        if (!holds_pairs && (*this)->m_tree != 0) {
            holds_pairs = m_builder.stored() == IndexKeyType::UINT64 ? openTree<std::uint64_t>(false).size() != 0
                                                                    : openTree<std::int64_t>(false).size() != 0;
        }
        if (holds_pairs) {
            // Its pairs name objects whose references are counted in the source prefix.
            THROWF(InputException) << "Index with items cannot be moved to another fixture";
        }
    }

    // Moving within the same fixture does nothing. Otherwise a new record in the target takes the
    // kind and key type but no tree. The source's empty tree and old record are freed, cache and
    // atomic-context entries follow the new address, and the GC0 registration moves to the target.
    void Index::moveTo(const swine_ptr<Fixture> &target)
    {
        swine_ptr<Fixture> source = getFixture();
        if (source.get() == target.get()) {
            return;
        }
        checkMovable();
        // Only removes of absent pairs can be pending: they change nothing.
        m_builder.rollback();
        const o_index old = fetch();
        const UniqueAddress old_address = getUniqueAddress();
        m_mutation_log = target->createMutationLog();

        has_fixture<v_object<o_index>> moved(target);
        std::uint16_t instance_id = 0;
        void *bytes = moved.initNewUnique(*target, sizeof(o_index), {}, instance_id);
        auto *record = new (bytes) o_index();
        record->m_instance_id = instance_id;
        record->m_kind = old.m_kind;
        record->m_key_type = old.m_key_type;

        if (old.m_tree != 0) {
            // An empty tree: its storage goes with the old record.
            if (m_builder.stored() == IndexKeyType::UINT64) {
                openTree<std::uint64_t>(false).destroy();
            } else {
                openTree<std::int64_t>(false).destroy();
            }
            m_tree_int.reset();
            m_tree_uint.reset();
            source->free(old.m_tree);
        }
        target->getLangCache().moveFrom(source->getLangCache(), old_address.getAddress(), moved.getAddress());
        if (AtomicContext *context = target->getAtomicContext()) {
            if (AtomicContext *from = source->getAtomicContext()) {
                context->moveFrom(*from, *source, old_address.getAddress(), *target, moved.getAddress());
            }
        }
        if (m_gc0_registered) {
            if (GC0 *gc0 = source->getGC0()) {
                gc0->tryRemove(this);
            }
            m_gc0_registered = false;
        }
        v_object::destroy();
        // Replaces only the base part, meaning the fixture and the record handle. The builder, the
        // cached trees and the mutation log stay with this object.
        static_cast<has_fixture<v_object<o_index>> &>(*this) = std::move(moved);
        if (GC0 *gc0 = target->getGC0()) {
            gc0->add(this, GC0_OpsIndex<Index>::value);
            m_gc0_registered = true;
        }
    }

}
