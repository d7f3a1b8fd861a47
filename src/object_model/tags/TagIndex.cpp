/*
 * Buffers tag additions and removals for objects in three batch builders: user tags and type tags
 * both on the short index, and pair tags on the long index. flush applies all three together.
 * While applying, it keeps per-object tag reference counts and string-pool references in step with
 * the pairs that appear and disappear. Objects that have no unique address yet are recorded
 * against a heap cell in m_without_address; settle later fills the cell with the address, or
 * giveUp drops the changes made through it. Objects with addresses wait in m_by_address until the
 * next flush. find and findByType flush first and then build full-text iterator trees over the
 * indexes.
 */
#include "object_model/tags/TagIndex.hpp"

#include "core/collections/full_text/FT_ANDIterator.hpp"
#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_ORXIterator.hpp"
#include "core/collections/strings/RC_LimitedStringPool.hpp"
#include "core/memory/Allocator.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/object/Object.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/MutationLog.hpp"

#include <algorithm>
#include <limits>

namespace vln::object_model
{

    // --- ObjectTagSubject ---

    ObjectTagSubject::ObjectTagSubject(std::shared_ptr<Object> object) : m_object(std::move(object)) {}

    // Gives no address while the object has no instance; targetOf then records the change against
    // a cell instead.
    std::optional<UniqueAddress> ObjectTagSubject::tryGetUniqueAddress() const
    {
        if (!m_object->hasInstance()) {
            return std::nullopt;
        }
        return m_object->getUniqueAddress();
    }

    bool ObjectTagSubject::isDropped() const { return m_object->isExpired(); }
    bool ObjectTagSubject::isDefunct() const { return m_object->isDefunct(); }
    void ObjectTagSubject::incTagRef() { m_object->incRef(true); }

    // Returns true when this decrement left the object without references; flush's pair_removed
    // uses that to drop its type tags.
    bool ObjectTagSubject::decTagRef()
    {
        m_object->decRef(true);
        return !m_object->hasRefs();
    }

    bool ObjectTagSubject::hasRefs() const { return m_object->hasRefs(); }
    bool ObjectTagSubject::hasAnyRefs() const { return m_object->hasAnyRefs(); }

    // Walks from the object's own class up through its base classes. For C derived from B derived
    // from A, the result is C's, then B's, then A's address. The result is empty when there is no
    // class.
    std::vector<std::uint64_t> ObjectTagSubject::getTypeTags() const
    {
        std::vector<std::uint64_t> tags;
        for (Class *cls = m_object->getClassPtr().get(); cls; cls = cls->getBaseClassPtr()) {
            tags.push_back(cls->getAddress());
        }
        return tags;
    }

    // Used only in pairs guarded by Unsaved::m_held: targetOf holds, and settle, giveUp and
    // releaseUnsavedHolds release.
    void ObjectTagSubject::holdUnsaved() { m_object->incMemoRef(); }
    void ObjectTagSubject::releaseUnsaved() { m_object->decMemoRef(); }

    // --- TagQuery ---

    TagQuery TagQuery::shortTag(std::uint64_t key)
    {
        TagQuery query;
        query.m_kind = Kind::SHORT_TAG;
        query.m_key = key;
        return query;
    }

    // An absent key becomes nothing(), which addIterator reports as unmatched, so an AND over it
    // yields no results.
    TagQuery TagQuery::shortTag(std::optional<std::uint64_t> key) { return key ? shortTag(*key) : nothing(); }

    TagQuery TagQuery::longTag(std::uint64_t first, std::uint64_t second)
    {
        TagQuery query;
        query.m_kind = Kind::LONG_TAG;
        query.m_long_key = LongTagKey{{first, second}};
        return query;
    }

    TagQuery TagQuery::object(UniqueAddress address)
    {
        TagQuery query;
        query.m_kind = Kind::OBJECT;
        query.m_key = address.getValue();
        return query;
    }

    TagQuery TagQuery::anyOf(std::vector<TagQuery> items)
    {
        TagQuery query;
        query.m_kind = Kind::ANY_OF;
        query.m_items = std::move(items);
        return query;
    }

    TagQuery TagQuery::allOf(std::vector<TagQuery> items)
    {
        TagQuery query;
        query.m_kind = Kind::ALL_OF;
        query.m_items = std::move(items);
        return query;
    }

    TagQuery TagQuery::noneOf(std::vector<TagQuery> items)
    {
        TagQuery query;
        query.m_kind = Kind::NONE_OF;
        query.m_items = std::move(items);
        return query;
    }

    TagQuery TagQuery::iterator(IteratorSource begin)
    {
        TagQuery query;
        query.m_kind = Kind::ITERATOR;
        query.m_begin = std::move(begin);
        return query;
    }

    // Shares Kind::ITERATOR with iterator(). addIterator prefers this observed source when both
    // sources are set.
    TagQuery TagQuery::observedIterator(ObservedSource begin)
    {
        TagQuery query;
        query.m_kind = Kind::ITERATOR;
        query.m_begin_observed = std::move(begin);
        return query;
    }

    // The resolver runs anew on every find, so the query it returns reflects the state at build
    // time.
    TagQuery TagQuery::deferred(Resolver resolve)
    {
        TagQuery query;
        query.m_kind = Kind::DEFERRED;
        query.m_resolve = std::move(resolve);
        return query;
    }

    // --- NegFactory ---

    void NegFactory::add(std::unique_ptr<FT_Iterator> component)
    {
        // The first add reserves an empty slot 0. find later fills it with the positive tree,
        // which gives the ANDNOT list the layout [positive, negated...].
        if (m_negations.empty()) {
            m_negations.emplace_back();
        }
        m_negations.push_back(std::move(component));
    }

    std::unique_ptr<FT_Iterator> NegFactory::release(int, bool)
    {
        // A NegFactory only collects negated components into the shared list; it never builds a
        // tree of its own.
        THROWF(InternalException) << "Invalid operation";
        return nullptr;
    }

    void NegFactory::clear() { m_negations.clear(); }

    // --- TagIndex ---

    TagIndex::TagIndex(Memspace &memspace, ClassFactory &class_factory, EnumFactory &enum_factory,
                       pools::RC_LimitedStringPool &string_pool, VObjectCache &cache, std::shared_ptr<MutationLog> log)
        : v_object<o_tag_index>(new_instance, memspace, FlagSet<AccessOptions>{}), m_string_pool(string_pool),
          m_class_factory(class_factory), m_enum_factory(enum_factory), m_short_index(memspace, cache),
          m_long_index(memspace, cache), m_fixture_uuid(memspace.getUUID()), m_mutation_log(std::move(log))
    {
        // Stores the sub-index addresses in the record so the opening constructor can reattach
        // them via (*this)->m_short_index and m_long_index.
        o_tag_index &record = modify();
        record.m_short_index = m_short_index.getAddress();
        record.m_long_index = m_long_index.getAddress();
    }

    TagIndex::TagIndex(Memspace &memspace, AddressType address, ClassFactory &class_factory,
                       EnumFactory &enum_factory, pools::RC_LimitedStringPool &string_pool, VObjectCache &cache,
                       std::shared_ptr<MutationLog> log)
        : v_object<o_tag_index>(memspace, address), m_string_pool(string_pool), m_class_factory(class_factory),
          m_enum_factory(enum_factory), m_short_index(memspace, (*this)->m_short_index, cache),
          m_long_index(memspace, (*this)->m_long_index, cache), m_fixture_uuid(memspace.getUUID()),
          m_mutation_log(std::move(log))
    {
    }

    TagIndex::~TagIndex()
    {
        // Builders are reset first so no pending change survives. Subjects then go into a local
        // vector and are destroyed only at scope end, after the maps are empty.
        m_short_builder.reset();
        m_long_builder.reset();
        m_type_builder.reset();
        std::vector<TagSubjectPtr> released;
        dropPending(nullptr, released);
    }

    std::uint64_t TagIndex::addStringTag(std::string_view text)
    {
        // An existing string gains its reference only when its key enters the
        // index; a new one holds the reference of its creation.
        bool created = false;
        // A newly created string keeps its creation reference in m_new_strings. flush hands that
        // reference to the string's first key, and dropPending releases it when no key took it.
        const auto ptr = m_string_pool.add(created, text.data(), text.size());
        if (created) {
            m_new_strings.insert(ptr);
        }
        return ptr;
    }

    std::optional<std::uint64_t> TagIndex::findStringTag(std::string_view text) const
    {
        // Looking a string up adds no reference. When the string is absent, no key made from it
        // can exist in the index.
        pools::RC_LimitedStringPool::PtrT ptr = 0;
        if (!m_string_pool.find(text.data(), text.size(), ptr)) {
            return std::nullopt;
        }
        return ptr;
    }

    // The batch operation cancels an opposite pending change instead of
    // recording the new one, which keeps the state from before both: a tag
    // removed and added again would stay off an object that did not carry it,
    // and one added and removed again would stay on one that did. The second
    // call records the change after the cancel, so the last change wins (an add
    // of a pair already there, or a removal of one that is not, is a no-op when
    // applied).
    template <typename OperationT, typename KeyT, typename TargetT>
    void TagIndex::lastWins(OperationT &operation, const KeyT &key, const TargetT &target, bool add)
    {
        for (int pass = 0; pass < 2; ++pass) {
            if (add) {
                operation.add(key, target);
            } else {
                operation.remove(key, target);
            }
        }
    }

    TagIndex::ShortTarget TagIndex::targetOf(const TagSubjectPtr &object)
    {
        // When the object already has an address, any cell still waiting for it is settled first.
        // That way the older cell-based changes resolve before this change is recorded by address.
        // The object also joins m_by_address, so flush's callbacks can find it.
        if (const auto address = object->tryGetUniqueAddress()) {
            // Changes given before the object had its record are older than this one.
            if (auto waiting = m_without_address.find(object->identity()); waiting != m_without_address.end()) {
                settle(waiting, *address);
            }
            m_by_address.try_emplace(address->getValue(), object);
            return ShortTarget::of(*address);
        }
        auto [it, inserted] = m_without_address.try_emplace(object->identity());
        Unsaved &entry = it->second;
        // The slot starts at 0 and lives on the heap, so the cell pointer given to the builders
        // stays fixed until settle writes the address or giveUp drops it.
        if (inserted) {
            entry.m_subject = object;
            entry.m_slot = std::make_unique<std::uint64_t>(0);
        }
        // Takes at most one unsaved hold per entry. After releaseUnsavedHolds clears m_held, the
        // next change takes a new hold.
        if (!entry.m_held) {
            entry.m_subject->holdUnsaved();
            entry.m_held = true;
        }
        return ShortTarget::ofCell(entry.m_slot.get());
    }

    void TagIndex::openShort()
    {
        // Builders are opened lazily, so a flush with no changes of a kind skips that builder
        // entirely.
        if (m_short_builder.empty()) {
            m_short_builder = m_short_index.beginBatchUpdate();
        }
    }

    void TagIndex::openLong()
    {
        if (m_long_builder.empty()) {
            m_long_builder = m_long_index.beginBatchUpdate();
        }
    }

    void TagIndex::openType()
    {
        if (m_type_builder.empty()) {
            // Type tags go into a second batch on the same short index. That lets flush apply user
            // tags first and only then decide which type tags to drop.
            m_type_builder = m_short_index.beginBatchUpdate();
        }
    }

    void TagIndex::markDirty()
    {
        // Without a mutation log, changes are still buffered; nothing is marked.
        if (m_mutation_log) {
            m_mutation_log->setDirty();
        }
    }

    void TagIndex::addTag(const TagSubjectPtr &object, std::uint64_t tag, bool type_tag)
    {
        const ShortTarget target = targetOf(object);
        if (type_tag) {
            openType();
            lastWins(*m_type_builder, tag, target, true);
        } else {
            openShort();
            lastWins(*m_short_builder, tag, target, true);
        }
        markDirty();
    }

    void TagIndex::addTags(const TagSubjectPtr &object, const std::vector<std::uint64_t> &tags)
    {
        // An empty list returns before targetOf, so the object is neither registered nor held.
        if (tags.empty()) {
            return;
        }
        const ShortTarget target = targetOf(object);
        openShort();
        lastWins(*m_short_builder, tags, target, true);
        markDirty();
    }

    void TagIndex::addLongTag(const TagSubjectPtr &object, const LongTagKey &tag)
    {
        const auto address = object->tryGetUniqueAddress();
        // targetOf runs even when the address is known: it registers the object for the pair
        // callbacks. The long target reuses the short cell, so one settle resolves all three
        // builders.
        const ShortTarget short_target = targetOf(object);
        openLong();
        const LongIndex::TagTarget target = address ? LongIndex::TagTarget::of(*address)
                                                    : LongIndex::TagTarget::ofCell(short_target.m_cell);
        lastWins(*m_long_builder, tag, target, true);
        markDirty();
    }

    void TagIndex::removeLongTag(const TagSubjectPtr &object, const LongTagKey &tag)
    {
        const auto address = object->tryGetUniqueAddress();
        const ShortTarget short_target = targetOf(object);
        openLong();
        const LongIndex::TagTarget target = address ? LongIndex::TagTarget::of(*address)
                                                    : LongIndex::TagTarget::ofCell(short_target.m_cell);
        lastWins(*m_long_builder, tag, target, false);
        markDirty();
    }

    void TagIndex::removeTags(const TagSubjectPtr &object, const std::vector<std::uint64_t> &tags)
    {
        if (tags.empty()) {
            return;
        }
        const ShortTarget target = targetOf(object);
        openShort();
        lastWins(*m_short_builder, tags, target, false);
        markDirty();
    }

    void TagIndex::removeTag(UniqueAddress object, std::uint64_t tag)
    {
        openType();
        // Takes a bare address: no subject is registered, so the pair callbacks skip this object.
        lastWins(*m_type_builder, tag, ShortTarget::of(object), false);
        markDirty();
    }

    bool TagIndex::isPoolString(std::uint64_t word) const
    {
        // Keys can be words the pool never allocated, such as class addresses used as type tags.
        // Only in-range, currently allocated pool words are reference-counted.
        if (word == 0 || word > std::numeric_limits<std::uint32_t>::max()) {
            return false;
        }
        Allocator &allocator = m_string_pool.getAllocator();
        return allocator.contains(word) && allocator.isAllocated(word);
    }

    void TagIndex::addStringRef(std::uint64_t word)
    {
        // Takes one more reference on an existing string by adding its own text again with add_ref
        // set.
        const std::string text = m_string_pool.fetch(static_cast<pools::RC_LimitedStringPool::PtrT>(word));
        bool add_ref = true;
        m_string_pool.add(add_ref, text.data(), text.size());
    }

    void TagIndex::releaseUnsavedHolds()
    {
        // Releases holds but keeps the entries, their cells and their pending changes.
        for (auto &[identity, entry] : m_without_address) {
            if (entry.m_held) {
                entry.m_held = false;
                entry.m_subject->releaseUnsaved();
            }
        }
    }

    void TagIndex::settle(std::unordered_map<const void *, Unsaved>::iterator entry, UniqueAddress address)
    {
        // The address is written into the cell before the builders resolve it, so the cell-based
        // changes are rewritten to the real address.
        Unsaved &unsaved = entry->second;
        *unsaved.m_slot = address.getValue();
        for (ShortBuilder *builder : {&m_short_builder, &m_type_builder}) {
            if (!builder->empty()) {
                (*builder)->resolveCell(unsaved.m_slot.get());
            }
        }
        if (!m_long_builder.empty()) {
            m_long_builder->resolveCell(unsaved.m_slot.get());
        }
        if (unsaved.m_held) {
            unsaved.m_held = false;
            unsaved.m_subject->releaseUnsaved();
        }
        // The caller holds the object (or it is moved here): nothing is freed.
        m_by_address.try_emplace(address.getValue(), std::move(unsaved.m_subject));
        m_without_address.erase(entry);
    }

    void TagIndex::giveUp(std::unordered_map<const void *, Unsaved>::iterator entry,
                          std::vector<TagSubjectPtr> &released)
    {
        // Drops every pending change recorded through this cell. The subject goes to `released`,
        // so the caller frees it after the maps are consistent.
        Unsaved &unsaved = entry->second;
        for (ShortBuilder *builder : {&m_short_builder, &m_type_builder}) {
            if (!builder->empty()) {
                (*builder)->dropCell(unsaved.m_slot.get());
            }
        }
        if (!m_long_builder.empty()) {
            m_long_builder->dropCell(unsaved.m_slot.get());
        }
        if (unsaved.m_held) {
            unsaved.m_held = false;
            unsaved.m_subject->releaseUnsaved();
        }
        released.push_back(std::move(unsaved.m_subject));
        m_without_address.erase(entry);
    }

    void TagIndex::resolveUnsaved(std::vector<TagSubjectPtr> &released)
    {
        // `next` is captured first because settle and giveUp erase the current entry. An entry
        // that has no address but is held elsewhere stays waiting for a later flush.
        for (auto it = m_without_address.begin(); it != m_without_address.end();) {
            const auto next = std::next(it);
            const TagSubjectPtr &subject = it->second.m_subject;
            if (subject->isDefunct()) {
                // Its initialisation failed: it never gets a record of its own.
                giveUp(it, released);
            } else if (const auto address = subject->tryGetUniqueAddress()) {
                settle(it, *address);
            } else if (!subject->isHeldElsewhere()) {
                // Nothing but this index holds it: nothing can ever store it.
                giveUp(it, released);
            }
            it = next;
        }
    }

    std::unordered_set<std::uint64_t> TagIndex::waitingWords()
    {
        std::unordered_set<std::uint64_t> words;
        // With no object waiting for an address, no pending change can be stuck on a cell, so
        // nothing counts as waiting.
        if (m_without_address.empty()) {
            return words;
        }
        for (ShortBuilder *builder : {&m_short_builder, &m_type_builder}) {
            if (!builder->empty()) {
                for (std::uint64_t key : (*builder)->waitingKeys()) {
                    words.insert(key);
                }
            }
        }
        if (!m_long_builder.empty()) {
            for (const LongTagKey &key : m_long_builder->waitingKeys()) {
                // A long key names two words; both must stay alive while the pair waits.
                words.insert(key.m_data[0]);
                words.insert(key.m_data[1]);
            }
        }
        return words;
    }

    void TagIndex::dropPending(const std::unordered_set<std::uint64_t> *settled, std::vector<TagSubjectPtr> &released)
    {
        // A non-null `settled` means this call follows a flush. Worked case: string S is created
        // for a tag on an unsaved object, and the flush cannot apply the tag. S is waiting, so its
        // creation reference moves into m_waiting_strings. At a later flush the object has its
        // record and the pair applies. key_word_created then adds a reference for the key, because
        // S is no longer new. Here S is no longer waiting, so its waiting reference is released,
        // leaving exactly the key's reference.
        if (settled) {
            // Strings named by waiting pairs keep one reference of this index
            // until the pairs are applied or given up: another object may drop
            // the last key of such a string meanwhile.
            std::unordered_set<std::uint64_t> waiting = waitingWords();
            std::erase_if(waiting, [this](std::uint64_t word) { return !isPoolString(word); });
            for (std::uint64_t word : m_new_strings) {
                if (settled->count(word)) {
                    continue;
                }
                if (waiting.count(word) && m_waiting_strings.insert(word).second) {
                    // Its creation reference becomes the waiting one.
                    continue;
                }
                m_string_pool.release(static_cast<pools::RC_LimitedStringPool::PtrT>(word));
            }
            m_new_strings.clear();
            // Strings that are waiting but were not created in this batch take their waiting
            // reference here, once each.
            for (std::uint64_t word : waiting) {
                if (m_waiting_strings.insert(word).second) {
                    addStringRef(word);
                }
            }
            // Strings whose pairs were applied or given up give back their waiting reference.
            for (auto it = m_waiting_strings.begin(); it != m_waiting_strings.end();) {
                if (waiting.count(*it)) {
                    ++it;
                    continue;
                }
                m_string_pool.release(static_cast<pools::RC_LimitedStringPool::PtrT>(*it));
                it = m_waiting_strings.erase(it);
            }
        } else {
            // The discard path: holds are released and the string sets are emptied without
            // touching the pool.
            releaseUnsavedHolds();
            m_new_strings.clear();
            m_waiting_strings.clear();
            for (auto &[identity, entry] : m_without_address) {
                released.push_back(std::move(entry.m_subject));
            }
            m_without_address.clear();
        }
        // Every flush ends with m_by_address empty. Its subjects are handed back to the caller to
        // free.
        for (auto &[address, subject] : m_by_address) {
            released.push_back(std::move(subject));
        }
        m_by_address.clear();
    }

    void TagIndex::flush()
    {
        // Let go only once the containers are consistent: freeing a Python object
        // may come back into this index.
        std::vector<TagSubjectPtr> released;
        // Objects that got their record since their tags were buffered, and those
        // that never will.
        resolveUnsaved(released);
        const std::unordered_set<std::uint64_t> none;
        if (m_short_builder.isEffectivelyEmpty() && m_long_builder.isEffectivelyEmpty() &&
            m_type_builder.isEffectivelyEmpty()) {
            // Nothing to apply. Changes that cancelled out may have left objects
            // and created strings behind: give them back now, not at some later
            // flush (a string created for a cancelled tag would stay in the pool).
            dropPending(&none, released);
            return;
        }

        // Pending changes for objects that were dropped or defunct are discarded before anything
        // is applied.
        for (const auto &[address, subject] : m_by_address) {
            if (subject->isDropped() || subject->isDefunct()) {
                const UniqueAddress unique = UniqueAddress::fromValue(address);
                for (ShortBuilder *builder : {&m_short_builder, &m_type_builder}) {
                    if (!builder->empty()) {
                        (*builder)->discardObject(unique);
                    }
                }
                if (!m_long_builder.empty()) {
                    m_long_builder->discardObject(unique);
                }
            }
        }
        // The callbacks below dereference m_type_builder, so it must exist even when no type tag
        // was buffered.
        openType();

        std::unordered_set<std::uint64_t> settled;
        // Runs once for each (key, object) pair the batch actually creates. Only objects
        // registered since the last flush are counted.
        const ShortIndex::ObjectCallback pair_added = [this](UniqueAddress address) {
            auto it = m_by_address.find(address.getValue());
            if (it != m_by_address.end()) {
                it->second->incTagRef();
            }
        };
        const ShortIndex::ObjectCallback pair_removed = [this](UniqueAddress address) {
            auto it = m_by_address.find(address.getValue());
            if (it == m_by_address.end()) {
                return;
            }
            const TagSubjectPtr &subject = it->second;
            // The type-tag removals queued here land in the type batch, which flushes after the
            // user and long batches.
            if (subject->decTagRef() && !subject->isHeldElsewhere()) {
                for (std::uint64_t tag : subject->getTypeTags()) {
                    m_type_builder->remove(tag, ShortTarget::of(address));
                }
            }
        };
        const auto key_word_created = [this, &settled](std::uint64_t word) {
            // A string created for this batch already holds one reference: its
            // first key takes it, every further key adds one.
            if (m_new_strings.count(word) && settled.insert(word).second) {
                return;
            }
            if (isPoolString(word)) {
                addStringRef(word);
            }
        };
        const auto key_word_removed = [this, &settled](std::uint64_t word) {
            // Marking the string settled stops dropPending from releasing it again after this
            // release.
            if (m_new_strings.count(word)) {
                settled.insert(word);
            }
            if (isPoolString(word)) {
                m_string_pool.release(static_cast<pools::RC_LimitedStringPool::PtrT>(word));
            }
        };
        const ShortIndex::KeyCallback short_created = key_word_created;
        const ShortIndex::KeyCallback short_removed = key_word_removed;
        const LongIndex::KeyCallback long_created = [&](const LongTagKey &key) {
            key_word_created(key.m_data[0]);
            key_word_created(key.m_data[1]);
        };
        const LongIndex::KeyCallback long_removed = [&](const LongTagKey &key) {
            key_word_removed(key.m_data[0]);
            key_word_removed(key.m_data[1]);
        };

        // User and pair batches are flushed before the type batch, so the type-tag removals queued
        // by their callbacks are applied in this same flush.
        if (!m_short_builder.empty()) {
            m_short_builder->flush(&pair_added, &pair_removed, &short_created, &short_removed);
        }
        if (!m_long_builder.empty()) {
            m_long_builder->flush(&pair_added, &pair_removed, &long_created, &long_removed);
        }

        // A new object that nothing references or holds gets no type tags (its
        // buffered type-tag adds are cancelled; removes of type tags it already
        // carries stay). An object whose type tags are still to be given counts
        // every tag reference it has: the user tags just applied hold it.
        for (const auto &[address, subject] : m_by_address) {
            if (subject->isDropped() || subject->isHeldElsewhere()) {
                continue;
            }
            const UniqueAddress unique = UniqueAddress::fromValue(address);
            const std::vector<std::uint64_t> type_tags = subject->getTypeTags();
            // An object with no type tags is never treated as untyped, so it is judged by hasRefs.
            const bool untyped = !type_tags.empty() && std::all_of(type_tags.begin(), type_tags.end(), [&](auto tag) {
                return m_type_builder->hasPendingAdd(tag, unique);
            });
            if (untyped ? subject->hasAnyRefs() : subject->hasRefs()) {
                continue;
            }
            for (std::uint64_t tag : type_tags) {
                m_type_builder->remove(tag, ShortTarget::of(unique));
            }
        }
        // No removal callback is passed, so removed type pairs do not change tag reference counts.
        m_type_builder->flush(&pair_added, nullptr, &short_created, &short_removed);

        dropPending(&settled, released);
    }

    // True exactly for objects registered through a tag change since the last flush.
    bool TagIndex::hasPendingOps(UniqueAddress address) const { return m_by_address.count(address.getValue()) != 0; }

    bool TagIndex::hasPendingOps(const swine_ptr<Fixture> &fixture, UniqueAddress address)
    {
        // Only a read-write fixture buffers changes. A fixture without a tag index has none.
        if (!fixture || fixture->getAccessType() != AccessType::read_write) {
            return false;
        }
        TagIndex *index = fixture->getResources().trySelect<TagIndex>();
        return index && index->hasPendingOps(address);
    }

    void TagIndex::removeTypeTagOf(Fixture &fixture, std::uint64_t tag, std::uint64_t unique_address)
    {
        if (TagIndex *index = fixture.getResources().trySelect<TagIndex>()) {
            index->removeTag(UniqueAddress::fromValue(unique_address), tag);
        }
    }

    void removeTypeTagFromIndex(Fixture &fixture, std::uint64_t tag, std::uint64_t unique_address)
    {
        TagIndex::removeTypeTagOf(fixture, tag, unique_address);
    }

    void TagIndex::commit()
    {
        // Flushes before detaching, so the buffered changes reach the indexes first.
        flush();
        detach();
    }

    void TagIndex::clear()
    {
        // Discards pending changes like rollback does, but leaves the creation references of new
        // strings unreleased.
        m_short_builder.reset();
        m_long_builder.reset();
        m_type_builder.reset();
        std::vector<TagSubjectPtr> released;
        dropPending(nullptr, released);
    }

    void TagIndex::detach()
    {
        m_short_index.detach();
        m_long_index.detach();
        v_object<o_tag_index>::detach();
    }

    void TagIndex::rollback()
    {
        m_short_builder.reset();
        m_long_builder.reset();
        m_type_builder.reset();
        for (std::uint64_t word : m_new_strings) {
            m_string_pool.release(static_cast<pools::RC_LimitedStringPool::PtrT>(word));
        }
        m_new_strings.clear();
        std::vector<TagSubjectPtr> released;
        dropPending(nullptr, released);
    }

    std::uint64_t TagIndex::getChangeCount() const
    {
        // Type tags live in the short index, so their flushes count too. TagQueryCursor and query
        // generations compare this sum to detect rewrites.
        return m_short_index.getChangeCount() + m_long_index.getChangeCount();
    }

    std::unique_ptr<FT_Iterator> TagIndex::find(const std::vector<TagQuery> &components,
                                                std::optional<std::uint64_t> type_tag, bool no_result,
                                                QueryObservers *observers)
    {
        FT_ANDIteratorFactory<true> top;
        Negations negations;
        bool ok = !no_result;
        // No components and no type tag means nothing to search: the result is null without a
        // flush.
        if (components.empty() && !type_tag) {
            return nullptr;
        }
        // Flushing first makes the tree include buffered changes; it also moves getChangeCount.
        flush();
        if (ok && type_tag) {
            ok = m_short_index.addIterator(top, *type_tag);
        }
        for (const TagQuery &component : components) {
            if (!ok) {
                break;
            }
            // A component that can match nothing stops the loop; the whole AND is then cleared.
            ok = addIterator(component, top, negations, observers);
        }
        if (!ok) {
            top.clear();
        }
        std::unique_ptr<FT_Iterator> positive = top.release(-1);
        if (negations.empty()) {
            return positive;
        }
        // Negations need a positive tree to subtract from. The query is refused only when the
        // components themselves were valid.
        if (!positive) {
            if (ok) {
                THROWF(InputException) << "Negated query components are not supported without positive components";
            }
            return nullptr;
        }
        // Example: [shortTag(a), noneOf([shortTag(b)])] gives negations [AND(a), b], which yields
        // a's keys minus b's, descending.
        negations[0] = std::move(positive);
        return std::make_unique<FT_ANDNOTIterator>(std::move(negations), -1);
    }

    bool TagIndex::addIterator(const TagQuery &component, FT_IteratorFactory &factory, Negations &negations,
                               QueryObservers *observers)
    {
        using Kind = TagQuery::Kind;
        // Returning false means the component can match nothing, which fails an enclosing AND.
        switch (component.m_kind) {
        case Kind::NOTHING:
            return false;
        case Kind::SHORT_TAG:
            return m_short_index.addIterator(factory, component.m_key);
        case Kind::LONG_TAG:
            return m_long_index.addIterator(factory, component.m_long_key);
        case Kind::OBJECT:
            // Matches the single object key, even when the object carries no tags.
            factory.add(std::make_unique<FT_FixedKeyIterator>(std::vector<std::uint64_t>{component.m_key}, -1));
            return true;
        case Kind::ANY_OF:
        case Kind::ALL_OF: {
            const bool any_of = component.m_kind == Kind::ANY_OF;
            FT_ORXIteratorFactory or_factory;
            FT_ANDIteratorFactory<true> and_factory;
            FT_IteratorFactory &sub = any_of ? static_cast<FT_IteratorFactory &>(or_factory)
                                             : static_cast<FT_IteratorFactory &>(and_factory);
            Negations local;
            bool any = false;
            bool all = true;
            for (const TagQuery &item : component.m_items) {
                const bool matched = addIterator(item, sub, local, observers);
                any = any || matched;
                all = all && matched;
                // Negations cannot be nested inside ANY_OF or ALL_OF.
                if (!local.empty()) {
                    THROWF(InputException) << "not implemented";
                }
            }
            // ANY_OF is kept when at least one item matched; ALL_OF only when every item did.
            if (any_of ? any : all) {
                factory.add(sub.release(-1));
                return true;
            }
            return false;
        }
        case Kind::NONE_OF: {
            // Items feed the outer negation list, whose slot 0 is reserved. An unmatched item
            // excludes nothing, so NONE_OF always succeeds.
            NegFactory negated(negations);
            for (const TagQuery &item : component.m_items) {
                Negations local;
                addIterator(item, negated, local, observers);
                if (!local.empty()) {
                    THROWF(InputException) << "not implemented";
                }
            }
            return true;
        }
        case Kind::ITERATOR: {
            std::unique_ptr<FT_Iterator> it = component.m_begin_observed ? component.m_begin_observed(observers)
                                              : component.m_begin              ? component.m_begin()
                                                                               : nullptr;
            // A missing or already ended iterator counts as no match.
            if (it && !it->isEnd()) {
                factory.add(std::move(it));
                return true;
            }
            return false;
        }
        case Kind::DEFERRED:
            return component.m_resolve && addIterator(component.m_resolve(), factory, negations, observers);
        }
        return false;
    }

    std::unique_ptr<FT_Iterator> TagIndex::findByType(std::uint64_t class_address)
    {
        // Type tags share the short index, so a class address works as a short key there.
        flush();
        return m_short_index.makeIterator(class_address, -1);
    }

}
