// TagIndex: a prefix's index of tags. Every tag is a key of one of two inverted
// indexes: a one-word short tag (a pool string address, a class address, an
// object record address, an enum value code, a field id) or a two-word long tag
// (a field pair, an object or type of another prefix). Each key maps to the
// posting list of the unique addresses of the objects that carry it.
//
// Record o_tag_index (50 bytes, little-endian, packed, in the prefix):
//    0 u16 header (0)   2 u64 short-tag index   10 u64 long-tag index
//   18 u64 x 4 reserved (0)
// The record never changes after creation; its address is kept by whoever
// creates the index (the object model's catalogue).
//
// Contract:
// - Tag changes are buffered in three batch operations (user short tags, user
//   long tags, default type tags) and applied only by flush; of the changes of
//   one (key, object) pair since the last flush the last one wins. The objects
//   concerned are kept (TagSubject) until the flush that applies them.
// - flush keeps two counts exact: one tag reference on an object per (key,
//   object) pair really inserted (one less per pair erased), and one pool
//   reference on a string per key that names it (a string the pool created for
//   a buffered tag starts with that reference; one whose tag never reached the
//   index gives it back).
// - Pairs of an object without a stored record wait, and the object is held,
//   until a flush finds its record; they are given up only when its
//   initialisation failed or nothing but the tag index holds it any more (it can
//   never get a record then). Pairs of an object dropped or defunct when the
//   flush runs never reach the index.
// - getChangeCount rises whenever a flush changed a posting list: query results
//   compare it to know that the lists they walk were rewritten.
// - No lock of its own (callers hold the API lock); each batch operation guards
//   its pairs with its own mutex.
#pragma once

#include "core/collections/full_text/FT_BaseIndex.hpp"
#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/memory/swine_ptr.hpp"
#include "core/vspace/v_object.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vln
{
    class Fixture;
    class MutationLog;
    class VObjectCache;
    namespace pools
    {
        class RC_LimitedStringPool;
    }
}

namespace vln::object_model
{
    class ClassFactory;
    class EnumFactory;
    template <typename RecordT> class ObjectImpl;
    class o_object;
    using Object = ObjectImpl<o_object>;
    class QueryObserver;
    using QueryObservers = std::vector<std::unique_ptr<QueryObserver>>;

#pragma pack(push, 1)
    struct o_tag_index
    {
        std::uint16_t m_header = 0;
        std::uint64_t m_short_index = 0;
        std::uint64_t m_long_index = 0;
        std::uint64_t m_reserved[4] = {};
    };
#pragma pack(pop)
    static_assert(sizeof(o_tag_index) == 50);

    // A tagged object as the tag index sees it. The language layer implements it
    // over its instances; ObjectTagSubject implements it over a core Object.
    class TagSubject
    {
    public:
        virtual ~TagSubject() = default;
        // Absent while the object has no stored record.
        virtual std::optional<UniqueAddress> tryGetUniqueAddress() const = 0;
        // Stands for the object while it has no address (stable for its life).
        virtual const void *identity() const = 0;
        virtual bool isDropped() const = 0;
        virtual bool isDefunct() const = 0;
        virtual void incTagRef() = 0;
        // Drops one tag reference; true when no reference remains beyond the
        // default type tags.
        virtual bool decTagRef() = 0;
        // References beyond the default type tags.
        virtual bool hasRefs() const = 0;
        // Any reference at all: what an object whose default type tags were
        // never given holds.
        virtual bool hasAnyRefs() const { return hasRefs(); }
        // Whether anything besides the tag index keeps the object alive.
        virtual bool isHeldElsewhere() const = 0;
        // The class addresses of the object's class chain, its own class first.
        virtual std::vector<std::uint64_t> getTypeTags() const = 0;
        // An object without a record is held (not dropped) while its tags wait
        // for its address: one call of each per wait.
        virtual void holdUnsaved() {}
        virtual void releaseUnsaved() {}
    };
    using TagSubjectPtr = std::shared_ptr<TagSubject>;

    // A core Object as a tagged object; held elsewhere while another shared
    // pointer to it exists.
    class ObjectTagSubject : public TagSubject
    {
    public:
        explicit ObjectTagSubject(std::shared_ptr<Object> object);

        std::optional<UniqueAddress> tryGetUniqueAddress() const override;
        const void *identity() const override { return m_object.get(); }
        bool isDropped() const override;
        bool isDefunct() const override;
        void incTagRef() override;
        bool decTagRef() override;
        bool hasRefs() const override;
        bool hasAnyRefs() const override;
        bool isHeldElsewhere() const override { return m_object.use_count() > 1; }
        std::vector<std::uint64_t> getTypeTags() const override;
        void holdUnsaved() override;
        void releaseUnsaved() override;

    private:
        std::shared_ptr<Object> m_object;
    };

    // One component of a tag query; all components of a query are ANDed.
    struct TagQuery
    {
        enum class Kind : std::uint8_t
        {
            // Matches nothing: a tag the prefix does not know (an unknown string,
            // a class never created here).
            NOTHING,
            SHORT_TAG,
            LONG_TAG,
            // The object itself (one key).
            OBJECT,
            // Objects matching any item.
            ANY_OF,
            // Objects matching every item.
            ALL_OF,
            // Objects matching none of the items (needs a positive component).
            NONE_OF,
            // The keys of another query: `begin` gives a fresh descending iterator
            // (and the observers of its nodes, when asked for).
            ITERATOR,
            // A component known only when the query reaches it: `resolve` gives it.
            // Components after one that matches nothing are never resolved.
            DEFERRED,
        };
        using IteratorSource = std::function<std::unique_ptr<FT_Iterator>()>;
        using ObservedSource = std::function<std::unique_ptr<FT_Iterator>(QueryObservers *)>;
        using Resolver = std::function<TagQuery()>;

        Kind m_kind = Kind::NOTHING;
        std::uint64_t m_key = 0;
        LongTagKey m_long_key{};
        std::vector<TagQuery> m_items;
        IteratorSource m_begin;
        ObservedSource m_begin_observed;
        Resolver m_resolve;

        static TagQuery nothing() { return {}; }
        static TagQuery shortTag(std::uint64_t key);
        // An unknown tag (absent) matches nothing.
        static TagQuery shortTag(std::optional<std::uint64_t> key);
        static TagQuery longTag(std::uint64_t first, std::uint64_t second);
        static TagQuery object(UniqueAddress address);
        static TagQuery anyOf(std::vector<TagQuery> items);
        static TagQuery allOf(std::vector<TagQuery> items);
        static TagQuery noneOf(std::vector<TagQuery> items);
        static TagQuery iterator(IteratorSource begin);
        static TagQuery observedIterator(ObservedSource begin);
        static TagQuery deferred(Resolver resolve);
    };

    // Collects negated components into a query's negation list; slot 0 of the
    // list is kept for the positive part. It is never released.
    class NegFactory : public FT_IteratorFactory
    {
    public:
        explicit NegFactory(std::vector<std::unique_ptr<FT_Iterator>> &negations) : m_negations(negations) {}
        void add(std::unique_ptr<FT_Iterator> component) override;
        std::unique_ptr<FT_Iterator> release(int direction, bool lazy = false) override;
        void clear() override;

    private:
        std::vector<std::unique_ptr<FT_Iterator>> &m_negations;
    };

    class TagIndex : public v_object<o_tag_index>
    {
    public:
        using ShortIndex = FT_ShortTagIndex;
        using LongIndex = FT_LongTagIndex;
        using Negations = std::vector<std::unique_ptr<FT_Iterator>>;

        // A new tag index in the memspace (the prefix's fixture).
        TagIndex(Memspace &memspace, ClassFactory &class_factory, EnumFactory &enum_factory,
                 pools::RC_LimitedStringPool &string_pool, VObjectCache &cache, std::shared_ptr<MutationLog> log);
        // The tag index whose record is at `address`; nothing is written.
        TagIndex(Memspace &memspace, AddressType address, ClassFactory &class_factory, EnumFactory &enum_factory,
                 pools::RC_LimitedStringPool &string_pool, VObjectCache &cache, std::shared_ptr<MutationLog> log);
        virtual ~TagIndex();

        TagIndex(const TagIndex &) = delete;
        TagIndex &operator=(const TagIndex &) = delete;

        // --- tag keys ---
        // The short tag of a string used as a tag: inserted into the pool when
        // missing (and then remembered as created for the pending tags).
        std::uint64_t addStringTag(std::string_view text);
        // The short tag of a string for lookup and removal; absent when the pool
        // does not hold it (the pool is not changed).
        std::optional<std::uint64_t> findStringTag(std::string_view text) const;
        // The short tag of a field (class id, field index).
        static std::uint64_t fieldTag(std::uint32_t class_id, std::uint32_t field_index)
        {
            return (std::uint64_t(class_id) << 32) | field_index;
        }

        // --- buffered changes ---
        // In the type-tag operation when type_tag is set, else with user tags.
        void addTag(const TagSubjectPtr &object, std::uint64_t tag, bool type_tag = false);
        void addTags(const TagSubjectPtr &object, const std::vector<std::uint64_t> &tags);
        void addLongTag(const TagSubjectPtr &object, const LongTagKey &tag);
        void removeTags(const TagSubjectPtr &object, const std::vector<std::uint64_t> &tags);
        void removeLongTag(const TagSubjectPtr &object, const LongTagKey &tag);
        // Removal of a default type tag of a stored object (its deletion).
        void removeTag(UniqueAddress object, std::uint64_t tag);

        // Applies every buffered change.
        void flush();
        bool hasPendingOps(UniqueAddress address) const;
        // Whether the fixture is read/write, has a tag index and buffers changes
        // of the object.
        static bool hasPendingOps(const swine_ptr<Fixture> &fixture, UniqueAddress address);
        // Removes one default type tag of an object through its fixture's tag
        // index (nothing when the fixture has none).
        static void removeTypeTagOf(Fixture &fixture, std::uint64_t tag, std::uint64_t unique_address);

        // --- fixture hooks ---
        // flush, then drop the mapped state of the record and both indexes.
        void commit();
        // Discards every buffered change (closing the fixture).
        void clear();
        void detach();
        // Discards every buffered change and gives back the strings created for them.
        void rollback();

        // --- queries ---
        // The iterator over the objects matching every component (and of the
        // class with the type tag, when given), descending; null when nothing
        // can match. Flushes first, unless there is nothing to ask.
        // The observers of query results used as components are appended to
        // `observers` when given.
        std::unique_ptr<FT_Iterator> find(const std::vector<TagQuery> &components,
                                          std::optional<std::uint64_t> type_tag = std::nullopt,
                                          bool no_result = false, QueryObservers *observers = nullptr);
        // Adds one component to the factory; false when it can match nothing.
        bool addIterator(const TagQuery &component, FT_IteratorFactory &factory, Negations &negations,
                         QueryObservers *observers = nullptr);
        // The objects of a class and its subclasses (its type tag), or null.
        std::unique_ptr<FT_Iterator> findByType(std::uint64_t class_address);

        std::uint64_t getChangeCount() const;
        ShortIndex &getShortIndex() { return m_short_index; }
        LongIndex &getLongIndex() { return m_long_index; }
        std::uint64_t getFixtureUUID() const { return m_fixture_uuid; }
        ClassFactory &getClassFactory() const { return m_class_factory; }
        EnumFactory &getEnumFactory() const { return m_enum_factory; }

    private:
        using ShortBuilder = ShortIndex::BatchOperationBuilder;
        using LongBuilder = LongIndex::BatchOperationBuilder;
        using ShortTarget = ShortIndex::TagTarget;

        struct Unsaved
        {
            TagSubjectPtr m_subject;
            std::unique_ptr<std::uint64_t> m_slot;
            bool m_held = false;
        };

        pools::RC_LimitedStringPool &m_string_pool;
        ClassFactory &m_class_factory;
        EnumFactory &m_enum_factory;
        ShortIndex m_short_index;
        LongIndex m_long_index;
        ShortBuilder m_short_builder;
        LongBuilder m_long_builder;
        ShortBuilder m_type_builder;
        std::unordered_set<std::uint64_t> m_new_strings;
        // Strings of pairs that wait for their object's address, one reference each.
        std::unordered_set<std::uint64_t> m_waiting_strings;
        std::unordered_map<std::uint64_t, TagSubjectPtr> m_by_address;
        std::unordered_map<const void *, Unsaved> m_without_address;
        std::uint64_t m_fixture_uuid;
        std::shared_ptr<MutationLog> m_mutation_log;

        ShortTarget targetOf(const TagSubjectPtr &object);
        template <typename OperationT, typename KeyT, typename TargetT>
        static void lastWins(OperationT &operation, const KeyT &key, const TargetT &target, bool add);
        void openShort();
        void openLong();
        void openType();
        void markDirty();
        bool isPoolString(std::uint64_t word) const;
        void addStringRef(std::uint64_t word);
        void releaseUnsavedHolds();
        // The object of the entry got its record: its pairs take the address
        // form and it is pending by address from now on. The entry is erased.
        void settle(std::unordered_map<const void *, Unsaved>::iterator entry, UniqueAddress address);
        // The object of the entry will never get a record: its pairs are dropped.
        // The entry is erased; its subject is moved into `released`.
        void giveUp(std::unordered_map<const void *, Unsaved>::iterator entry, std::vector<TagSubjectPtr> &released);
        // Settles the objects without address that got their record and gives up
        // those that never will.
        void resolveUnsaved(std::vector<TagSubjectPtr> &released);
        // The pool strings named by pairs that still wait for an address.
        std::unordered_set<std::uint64_t> waitingWords();
        // After a flush (`settled`: the strings created for the batch whose
        // creation reference a key took): empties the pending containers but the
        // objects still waiting for an address, gives back the strings created
        // for tags that never reached the index, and keeps one reference on each
        // string of a waiting pair. Without `settled` (discarding everything):
        // empties every container and forgets the strings. Subjects let go are
        // moved into `released`, so that no Python object is freed while the
        // containers change.
        void dropPending(const std::unordered_set<std::uint64_t> *settled, std::vector<TagSubjectPtr> &released);
    };

}
