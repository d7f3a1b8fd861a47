/*
 * Implements lazily evaluated object query results over a fixture's TagIndex, and the iterators
 * that walk them. An ObjectIterable holds one of a full-text query tree, a sorted query or an
 * iterator factory, together with filters, a slice and the Python type used for loaded objects. It
 * keeps only a weak reference to the fixture and refuses to work once the prefix is closed. When a
 * query source or sorted source is attached, the QueryGeneration recorded at build time is
 * compared on each use, and the query is rebuilt if the data has moved on. ObjectIterator copies
 * an iterable, walks its keys through a Slice, restarts past the last key when it finds the query
 * stale without handing out a key twice, and then loads and filters each object.
 */
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/query/QuerySerial.hpp"

#include "core/collections/range_tree/RangeIteratorFactory.hpp"
#include "core/collections/range_tree/SortedIterator.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/python/ModuleServices.hpp"
#include "core/python/PyToolkit.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/index/IndexChanges.hpp"
#include "workspace/Fixture.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace vln::object_model
{

    namespace
    {
        // Used wherever the weak fixture cannot be locked or no longer has a slot allocator.
        [[noreturn]] void fixtureGone()
        {
            THROWF(InputException) << "ObjectIterator is no longer accessible (prefix or snapshot closed)";
            throw;
        }

        // A class marked no-cache makes its objects load with no_cache; a null type gives no
        // flags.
        std::uint16_t unloadFlagsOf(const std::shared_ptr<Class> &type)
        {
            return (type && type->isNoCache()) ? std::uint16_t(AccessOptions::no_cache) : std::uint16_t(0);
        }

        TagIndex *tagIndexOf(Fixture &fixture) { return fixture.getResources().trySelect<TagIndex>(); }

        // Only queries keyed by UniqueAddress are accepted; a null query passes the check.
        void checkKeyType(const std::unique_ptr<FT_Iterator> &query)
        {
            if (query && query->keyTypeInfo() != typeid(UniqueAddress)) {
                throw std::runtime_error("Invalid query iterator");
            }
        }
    }

    // The generation combines the index's change count, the fixture's state number and
    // orderedIndexChanges(); refresh and restart code compares it with the one recorded when a
    // query was built or begun.
    QueryGeneration QueryGeneration::of(Fixture &fixture, const TagIndex &index)
    {
        return QueryGeneration{index.getChangeCount(), fixture.getStateNum(), orderedIndexChanges()};
    }

    std::unique_ptr<FT_Iterator> QuerySource::build(TagIndex &index, QueryObservers *observers) const
    {
        // A stored rebuild callback takes precedence over finding by components and type tag.
        if (m_rebuild) {
            return m_rebuild(index, observers);
        }
        return index.find(m_components, m_type_tag, m_no_result, observers);
    }

    // --- ObjectIterable ---

    ObjectIterable::ObjectIterable(const swine_ptr<Fixture> &fixture, ClassFactory *class_factory,
                                   std::unique_ptr<FT_Iterator> ft_query, std::unique_ptr<SortedIterator> sorted_query,
                                   std::shared_ptr<IteratorFactory> factory, QueryObservers observers, Filters filters,
                                   std::shared_ptr<Class> type, PyTypeObject *lang_type, const SliceDef &slice,
                                   std::uint16_t unload_flags)
        : m_class_factory(class_factory), m_ft_query(std::move(ft_query)), m_sorted_query(std::move(sorted_query)),
          m_factory(std::move(factory)), m_observers(std::move(observers)), m_filters(std::move(filters)),
          m_type(std::move(type)), m_slice(slice), m_unload_flags(unload_flags)
    {
        // Only a weak reference is kept, so the iterable does not keep a closed prefix alive.
        takeFixture(fixture);
        setLangType(lang_type);
    }

    ObjectIterable::ObjectIterable(const swine_ptr<Fixture> &fixture, std::unique_ptr<FT_Iterator> ft_query,
                                   std::shared_ptr<Class> type, PyTypeObject *lang_type, QueryObservers observers,
                                   Filters filters)
        : m_ft_query(std::move(ft_query)), m_observers(std::move(observers)), m_filters(std::move(filters)),
          m_type(std::move(type)), m_unload_flags(unloadFlagsOf(m_type))
    {
        checkKeyType(m_ft_query);
        takeFixture(fixture);
        // With a null fixture there is no class factory.
        m_class_factory = fixture ? fixture->getResources().trySelect<ClassFactory>() : nullptr;
        setLangType(lang_type);
    }

    ObjectIterable::ObjectIterable(const swine_ptr<Fixture> &fixture, std::shared_ptr<IteratorFactory> factory,
                                   std::shared_ptr<Class> type, PyTypeObject *lang_type, QueryObservers observers,
                                   Filters filters)
        : m_factory(std::move(factory)), m_observers(std::move(observers)), m_filters(std::move(filters)),
          m_type(std::move(type)), m_unload_flags(unloadFlagsOf(m_type))
    {
        takeFixture(fixture);
        m_class_factory = fixture ? fixture->getResources().trySelect<ClassFactory>() : nullptr;
        setLangType(lang_type);
    }

    ObjectIterable::ObjectIterable(const ObjectIterable &source, std::unique_ptr<FT_Iterator> ft_query,
                                   QueryObservers observers, const Filters &extra_filters)
        : m_ft_query(std::move(ft_query)), m_observers(std::move(observers))
    {
        // copySettings overwrites m_filters, so the extra filters must be appended after it.
        copySettings(source);
        m_slice = source.m_slice;
        m_filters.insert(m_filters.end(), extra_filters.begin(), extra_filters.end());
    }

    ObjectIterable::ObjectIterable(const ObjectIterable &source, std::unique_ptr<SortedIterator> sorted_query,
                                   QueryObservers observers, const Filters &extra_filters)
        : m_sorted_query(std::move(sorted_query)), m_observers(std::move(observers))
    {
        copySettings(source);
        m_slice = source.m_slice;
        m_filters.insert(m_filters.end(), extra_filters.begin(), extra_filters.end());
    }

    ObjectIterable::ObjectIterable(const ObjectIterable &source, const SliceDef &slice)
    {
        // The new slice is the source's slice narrowed by the given one; copySettings leaves
        // m_slice alone.
        m_slice = source.m_slice.combineWith(slice);
        copySettings(source);
        m_factory = source.m_factory;
        m_source = source.m_source;
        // The copy begins its own query from the source, so the two never share a live query tree.
        beginFrom(source);
    }

    ObjectIterable::ObjectIterable(const ObjectIterable &source, const Filters &extra_filters)
    {
        copySettings(source);
        m_slice = source.m_slice;
        m_factory = source.m_factory;
        m_source = source.m_source;
        m_filters.insert(m_filters.end(), extra_filters.begin(), extra_filters.end());
        beginFrom(source);
    }

    ObjectIterable::~ObjectIterable()
    {
        // Python references are dropped only when the toolkit allows it; otherwise the pointers
        // are simply cleared.
        const bool can_release = python::PyToolkit::canReleaseObjects();
        if (m_context && can_release) {
            Py_DECREF(m_context);
        }
        m_context = nullptr;
        if (m_lang_type_owned && m_lang_type && can_release) {
            Py_DECREF(reinterpret_cast<PyObject *>(m_lang_type));
        }
        m_lang_type = nullptr;
        m_type.reset();
        m_filters.clear();
        // The observers are cleared before the query trees they point into are reset.
        m_observers.clear();
        m_factory.reset();
        m_sorted_query.reset();
        m_ft_query.reset();
        m_source.reset();
    }

    void ObjectIterable::takeFixture(const swine_ptr<Fixture> &fixture) { m_fixture = weak_swine_ptr<Fixture>(fixture); }

    void ObjectIterable::setLangType(PyTypeObject *type)
    {
        m_lang_type = type;
        // Only a heap type can go away under us; static types live forever.
        m_lang_type_owned = type && PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE);
        if (m_lang_type_owned) {
            Py_INCREF(reinterpret_cast<PyObject *>(type));
        }
    }

    void ObjectIterable::copySettings(const ObjectIterable &source)
    {
        m_fixture = source.m_fixture;
        m_class_factory = source.m_class_factory;
        m_type = source.m_type;
        // Each iterable takes its own reference to a heap type, so each releases only its own.
        setLangType(source.m_lang_type);
        m_unload_flags = source.m_unload_flags;
        m_filters = source.m_filters;
    }

    void ObjectIterable::beginFrom(const ObjectIterable &source)
    {
        if (source.m_ft_query || source.m_factory) {
            // A fresh full-text query is begun in direction -1, and the source's observers are
            // rebound into it through m_observers.
            m_ft_query = source.beginFTQuery(m_observers, -1);
            m_built_generation = source.m_built_generation;
        } else if (source.m_sorted_query) {
            // The source's sorted query is brought up to date before a new walk over it begins.
            source.refreshSorted();
            m_sorted_query = source.m_sorted_query->beginSorted();
            m_sorted_source = source.m_sorted_source;
            m_built_generation = source.m_built_generation;
        }
    }

    void ObjectIterable::setSortedSource(SortedSource source)
    {
        // A sorted source is kept only when there is a sorted query to rebuild.
        m_sorted_source = m_sorted_query ? std::move(source) : nullptr;
        // The generation is recorded only while the fixture is open and has a tag index; otherwise
        // it keeps its previous value.
        if (auto fixture = swine_ptr<Fixture>::try_lock_weak(m_fixture)) {
            if (TagIndex *index = tagIndexOf(*fixture)) {
                m_built_generation = QueryGeneration::of(*fixture, *index);
            }
        }
    }

    void ObjectIterable::refreshSorted() const
    {
        if (!m_sorted_source) {
            return;
        }
        swine_ptr<Fixture> fixture = lockFixture();
        TagIndex *index = tagIndexOf(*fixture);
        if (!index || QueryGeneration::of(*fixture, *index) == m_built_generation) {
            return;
        }
        // The sorted query and the blocks it reads were begun over data that
        // changed since: sort again over the data as it is now.
        std::unique_ptr<SortedIterator> rebuilt = m_sorted_source();
        // A null rebuild keeps the old sorted query, but the generation below is recorded either
        // way.
        if (rebuilt) {
            m_sorted_query = std::move(rebuilt);
            // They pointed into the old sorted query.
            m_observers.clear();
        }
        m_built_generation = QueryGeneration::of(*fixture, *index);
    }

    void ObjectIterable::setQuerySource(std::shared_ptr<const QuerySource> source)
    {
        // A query that matched nothing when it was made stays empty.
        m_source = m_ft_query ? std::move(source) : nullptr;
        if (auto fixture = swine_ptr<Fixture>::try_lock_weak(m_fixture)) {
            if (TagIndex *index = tagIndexOf(*fixture)) {
                m_built_generation = QueryGeneration::of(*fixture, *index);
            }
        }
    }

    void ObjectIterable::refreshQuery(Fixture &fixture) const
    {
        if (!m_source) {
            return;
        }
        TagIndex *index = tagIndexOf(fixture);
        if (!index || QueryGeneration::of(fixture, *index) == m_built_generation) {
            return;
        }
        // The posting lists the tree stands on were rewritten: build it again
        // over the index as it is now (find flushes first). The observers point
        // into the old tree, so they are replaced by those of the new one.
        QueryObservers observers;
        // The generation is taken after build, which flushes first, so it matches the index the
        // new tree reads.
        std::unique_ptr<FT_Iterator> rebuilt = m_source->build(*index, &observers);
        m_built_generation = QueryGeneration::of(fixture, *index);
        m_observers = std::move(observers);
        m_ft_query = std::move(rebuilt);
    }

    swine_ptr<Fixture> ObjectIterable::lockFixture() const
    {
        swine_ptr<Fixture> fixture = swine_ptr<Fixture>::try_lock_weak(m_fixture);
        // A fixture without a slot allocator counts as closed, the same as one already gone.
        if (!fixture || !fixture->getSlotAllocator()) {
            fixtureGone();
        }
        return fixture;
    }

    swine_ptr<Fixture> ObjectIterable::getFixture() const { return lockFixture(); }

    void ObjectIterable::serialize(std::vector<std::byte> &out) const { writeQueryResult(*this, out); }

    std::shared_ptr<ObjectIterator> ObjectIterable::iter() const { return std::make_shared<ObjectIterator>(*this); }

    std::unique_ptr<FT_Iterator> ObjectIterable::beginFTQuery(QueryObservers &observers, int direction) const
    {
        std::unique_ptr<FT_Iterator> begun = beginFTQuery(direction);
        if (begun) {
            // Each observer is rebound into the newly begun tree, because the originals point into
            // the stored one.
            for (const auto &observer : m_observers) {
                observers.push_back(observer->rebind(*begun));
            }
        }
        return begun;
    }

    std::unique_ptr<FT_Iterator> ObjectIterable::beginFTQuery(int direction) const
    {
        if (isNull()) {
            return nullptr;
        }
        // Beginning reads the posting lists: a closed prefix is refused first.
        swine_ptr<Fixture> fixture = lockFixture();
        if (m_factory) {
            // A factory gives a new iterator each time and is never refreshed.
            return m_factory->createFTIterator();
        }
        if (m_source) {
            refreshQuery(*fixture);
        }
        if (m_ft_query) {
            return m_ft_query->beginTyped(direction);
        }
        if (m_sorted_query) {
            // A sorted query has no full-text form.
            THROWF(InputException) << "Invalid object iterator";
        }
        return nullptr;
    }

    std::unique_ptr<SortedIterator> ObjectIterable::beginSorted() const
    {
        if (isNull()) {
            return nullptr;
        }
        if (!m_sorted_query) {
            THROWF(InputException) << "Invalid object iterator";
        }
        swine_ptr<Fixture> fixture = lockFixture();
        refreshSorted();
        return m_sorted_query->beginSorted();
    }

    // The result points into this iterable, or into holder when a factory made it, so the caller
    // must keep holder alive while using it.
    const FT_IteratorBase *ObjectIterable::getBaseIterator(std::unique_ptr<FT_IteratorBase> &holder) const
    {
        if (m_source) {
            swine_ptr<Fixture> fixture = lockFixture();
            refreshQuery(*fixture);
        }
        if (m_ft_query) {
            return m_ft_query.get();
        }
        if (m_sorted_query) {
            refreshSorted();
            return m_sorted_query.get();
        }
        // The source exists but its rebuilt query is null.
        if (m_source) {
            // The tag query matches nothing any more.
            return nullptr;
        }
        if (m_factory) {
            holder = m_factory->createBaseIterator();
            return holder.get();
        }
        THROWF(InputException) << "Invalid object iterable";
        return nullptr;
    }

    std::unique_ptr<FT_IteratorBase> ObjectIterable::beginKeys() const
    {
        // A factory comes first, then a full-text query or its source, then a sorted query.
        if (m_factory) {
            return m_factory->createFTIterator();
        }
        if (m_ft_query || m_source) {
            return beginFTQuery(-1);
        }
        if (m_sorted_query) {
            refreshSorted();
            return m_sorted_query->beginQuery();
        }
        return nullptr;
    }

    // Counts by walking every key through the slice; filters are not run, so no object is loaded.
    std::uint64_t ObjectIterable::getSize() const
    {
        if (isNull()) {
            return 0;
        }
        std::unique_ptr<FT_IteratorBase> keys = beginKeys();
        Slice slice(m_slice, keys.get());
        std::uint64_t count = 0;
        while (!slice.isEnd()) {
            slice.next(nullptr);
            ++count;
        }
        return count;
    }

    bool ObjectIterable::isEmpty() const
    {
        if (isNull()) {
            return true;
        }
        std::unique_ptr<FT_IteratorBase> keys = beginKeys();
        Slice slice(m_slice, keys.get());
        return slice.isEnd();
    }

    double ObjectIterable::compareTo(const ObjectIterable &other) const
    {
        const bool empty = isNull();
        const bool other_empty = other.isNull();
        // A null iterable equals only another null one. For example, null against non-null gives
        // 1.0, and null against null gives 0.0.
        if (empty || other_empty) {
            return (empty && other_empty) ? 0.0 : 1.0;
        }
        std::unique_ptr<FT_IteratorBase> holder, other_holder;
        const FT_IteratorBase *base = getBaseIterator(holder);
        const FT_IteratorBase *other_base = other.getBaseIterator(other_holder);
        // The same rule applies when a source now matches nothing and yields no base iterator.
        if (!base || !other_base) {
            return (!base && !other_base) ? 0.0 : 1.0;
        }
        return base->compareTo(*other_base);
    }

    std::vector<std::byte> ObjectIterable::getSignature() const
    {
        std::vector<std::byte> signature;
        // A null iterable, or one without a base iterator, yields an empty signature.
        if (isNull()) {
            return signature;
        }
        std::unique_ptr<FT_IteratorBase> holder;
        if (const FT_IteratorBase *base = getBaseIterator(holder)) {
            base->getSignature(signature);
        }
        return signature;
    }

    void ObjectIterable::attachContext(PyObject *context)
    {
        // The new context is referenced before the old one is released, so attaching the same
        // object twice keeps it alive.
        Py_XINCREF(context);
        PyObject *old = std::exchange(m_context, context);
        Py_XDECREF(old);
    }

    // --- ObjectIterator ---

    ObjectIterator::ObjectIterator(const ObjectIterable &source, const Filters &extra_filters)
        : ObjectIterable(source, extra_filters), m_walk(SliceDef{}, nullptr)
    {
        // initWalk runs after the base constructor has begun a fresh query from the source.
        initWalk();
    }

    ObjectIterator::ObjectIterator(const swine_ptr<Fixture> &fixture, std::unique_ptr<FT_Iterator> ft_query,
                                   std::shared_ptr<Class> type, PyTypeObject *lang_type, QueryObservers observers,
                                   Filters filters, const SliceDef &slice)
        : ObjectIterable(fixture, std::move(ft_query), std::move(type), lang_type, std::move(observers),
                         std::move(filters)),
          m_walk(SliceDef{}, nullptr)
    {
        // The slice is set before initWalk, which builds the walk from it.
        m_slice = slice;
        initWalk();
    }

    ObjectIterator::~ObjectIterator()
    {
        m_decorations.clear();
        m_iter_observers.clear();
    }

    void ObjectIterator::initWalk()
    {
        // A sorted query takes precedence as the walk's base over a full-text one.
        m_base = m_sorted_query ? static_cast<FT_IteratorBase *>(m_sorted_query.get())
                                : static_cast<FT_IteratorBase *>(m_ft_query.get());
        // The observers belong to this walk from now on. Clearing the moved-from vector leaves it
        // definitely empty.
        m_iter_observers = std::move(m_observers);
        m_observers.clear();
        m_decorations.assign(m_iter_observers.size(), nullptr);
        // The walk starts from the generation its query was built at, so a change since then is
        // caught on the first step.
        m_begun_generation = m_built_generation;
        if (m_factory && !m_source) {
            // A range query is begun from its factory over the blocks as they are.
            if (auto fixture = swine_ptr<Fixture>::try_lock_weak(m_fixture)) {
                if (TagIndex *index = tagIndexOf(*fixture)) {
                    m_begun_generation = QueryGeneration::of(*fixture, *index);
                }
            }
        }
        // The walk is rebuilt over the chosen base.
        m_walk = Slice(m_slice, m_base);
    }

    void ObjectIterator::restartIfStale()
    {
        // Not m_walk.isEnd(): a sorted walk looks for its next item there, which
        // would read the changed blocks.
        if ((!m_source && !m_factory && !m_sorted_source) || m_finished) {
            // Nothing can be rebuilt without a source or a factory, and a finished walk is not
            // restarted.
            return;
        }
        swine_ptr<Fixture> fixture = lockFixture();
        TagIndex *index = tagIndexOf(*fixture);
        if (!index || QueryGeneration::of(*fixture, *index) == m_begun_generation) {
            return;
        }
        if (m_sorted_query) {
            restartSorted();
            // The new generation is recorded after restartSorted, so the same change does not
            // trigger another restart.
            m_begun_generation = QueryGeneration::of(*fixture, *index);
            return;
        }
        // Begin again over the data as it is now and go on below the last key
        // passed (keys descend); the slice keeps its position.
        QueryObservers observers;
        std::unique_ptr<FT_Iterator> query =
            m_source ? m_source->build(*index, &observers) : m_factory->createFTIterator();
        m_begun_generation = QueryGeneration::of(*fixture, *index);
        // Example: if the last key passed was 1000 and nothing repeats, the new query joins at 999
        // in direction -1. If the observers can repeat keys and 1000 was the key last taken, it
        // joins at 1000 so the remaining decorations can come.
        if (const auto last = m_walk.getLastPassed(); query && last) {
            // With decorations the last key may still have some to give.
            const bool repeats = std::any_of(observers.begin(), observers.end(),
                                             [](const auto &observer) { return observer->repeatsKeys(); });
            const bool again = repeats && m_has_taken_key_value && m_taken_key_value == last->getValue();
            // A last key of 0 leaves nothing below it. An empty query or a failed join likewise
            // ends the walk with a null query.
            if ((!again && last->getValue() == 0) || query->isEnd() ||
                !query->join(UniqueAddress::fromValue(again ? last->getValue() : last->getValue() - 1), -1)) {
                query.reset();
                observers.clear();
            }
        }
        if (query) {
            // The walk's observers are replaced only when the new query survives.
            m_iter_observers = std::move(observers);
        }
        m_ft_query = std::move(query);
        m_base = m_ft_query.get();
        // Rebinding keeps the slice's position, so counts and limits carry on across the restart.
        m_walk.rebind(m_base);
    }

    void ObjectIterator::restartSorted()
    {
        // Sort again over the data as it is now and go on past the (key,
        // address) the walk passed last, so the order holds across the restart.
        SortedIterator::Position last;
        // The position is read before the old sorted query is replaced.
        const bool has_last = m_sorted_query->getLastPosition(last);
        std::unique_ptr<SortedIterator> sorted = m_sorted_source();
        if (sorted && has_last) {
            // The new walk skips the addresses already taken under the last key, so none of them
            // comes twice.
            sorted->seekPast(last, m_taken_under_key);
        }
        m_sorted_query = std::move(sorted);
        m_base = m_sorted_query.get();
        m_walk.rebind(m_base);
    }

    bool ObjectIterator::takeKey(UniqueAddress &key)
    {
        for (;;) {
            // Checked before every key, so a change made between steps is seen before the next key
            // is read.
            restartIfStale();
            if (m_walk.isEnd()) {
                m_finished = true;
                return false;
            }
            for (std::size_t i = 0; i < m_iter_observers.size(); ++i) {
                // The decorations are read before next(), so they describe the key about to be
                // handed out.
                m_decorations[i] = m_iter_observers[i]->getDecoration();
            }
            m_walk.next(&key);
            if (m_sorted_source && m_sorted_query) {
                noteSortedStep();
                // A walk begun again goes on past where it stood, but an object
                // whose key moved ahead of that point meanwhile comes once only.
                if (!m_sorted_taken.insert(key.getValue()).second) {
                    continue;
                }
            } else if (!m_iter_observers.empty()) {
                // A key can come once per decoration (a split that is not
                // exclusive); a walk begun again at that key passes over the
                // decorations it already gave.
                if (m_has_taken_key_value && key.getValue() == m_taken_key_value) {
                    // Example: a key first taken with decorations A, then walked again after a
                    // restart with A and B, yields only B the second time.
                    if (std::find(m_taken_decorations.begin(), m_taken_decorations.end(), m_decorations) !=
                        m_taken_decorations.end()) {
                        continue;
                    }
                } else {
                    // A new key starts a fresh list of decorations taken.
                    m_taken_decorations.clear();
                    m_taken_key_value = key.getValue();
                    m_has_taken_key_value = true;
                }
                m_taken_decorations.push_back(m_decorations);
            }
            return true;
        }
    }

    void ObjectIterator::noteSortedStep()
    {
        SortedIterator::Position now;
        if (!m_sorted_query->getLastPosition(now)) {
            return;
        }
        // The list of addresses taken is reset whenever the walk reaches a different key, or a
        // different null flag.
        if (!m_has_taken_key || now.m_null != m_taken_key.m_null || now.m_key != m_taken_key.m_key) {
            m_taken_under_key.clear();
            m_taken_key = now;
            m_has_taken_key = true;
        }
        m_taken_under_key.push_back(now.m_address);
    }

    PyObject *ObjectIterator::next()
    {
        UniqueAddress key;
        while (takeKey(key)) {
            PyObject *object = unload(key.getValue());
            // A null result means the object no longer exists, so its key is passed over.
            if (!object) {
                continue;
            }
            bool passed = true;
            // Filters run in order, and the first one that rejects the object stops the checks.
            for (const ObjectFilter &filter : m_filters) {
                bool keep = false;
                try {
                    keep = filter(object);
                } catch (...) {
                    Py_DECREF(object);
                    throw;
                }
                if (!keep) {
                    passed = false;
                    break;
                }
            }
            if (passed) {
                return object;
            }
            // A rejected object is released before the next key.
            Py_DECREF(object);
        }
        return nullptr;
    }

    PyObject *ObjectIterator::unload(std::uint64_t unique_address)
    {
        swine_ptr<Fixture> fixture = lockFixture();
        const auto &services = python::moduleServices();
        if (!services.unloadObject) {
            THROWF(InternalException) << "Objects cannot be loaded without the module";
        }
        // An object deleted after the query was begun (its key leaves the index
        // only at the next flush) is passed over.
        if (services.isExistingObject &&
            !services.isExistingObject(fixture, unique_address >> 14, std::uint16_t(unique_address & 0x3FFF))) {
            return nullptr;
        }
        // The flags include no_cache when the class asks for it.
        return services.unloadObject(fixture, unique_address, m_unload_flags);
    }

    std::uint64_t ObjectIterator::skip(std::uint64_t n)
    {
        std::uint64_t passed = 0;
        UniqueAddress key;
        while (passed < n) {
            // Keys are skipped without loading or filtering, so deleted and filtered-out objects
            // are counted too.
            restartIfStale();
            if (m_walk.isEnd()) {
                m_finished = true;
                break;
            }
            m_walk.next(&key);
            if (m_sorted_source && m_sorted_query) {
                // Sorted steps are still recorded, so a restart during a skip goes on from the
                // right position.
                noteSortedStep();
            }
            ++passed;
        }
        return passed;
    }

    // --- getItemsByIndices ---

    void getItemsByIndices(const ObjectIterable &iterable, const std::vector<std::uint64_t> &indices,
                           const std::function<void(std::uint32_t, PyObject *)> &callback)
    {
        // Indices are paired with their positions in the request, then sorted, so a single forward
        // walk serves them all.
        std::vector<std::pair<std::uint64_t, std::uint32_t>> wanted;
        wanted.reserve(indices.size());
        for (std::uint32_t i = 0; i < indices.size(); ++i) {
            wanted.emplace_back(indices[i], i);
        }
        // Example: indices [5, 2, 5] become (2,1), (5,0), (5,2). The walk skips 2 and takes the
        // object at index 2, then skips 2 and takes index 5; the second 5 reuses the last object.
        std::sort(wanted.begin(), wanted.end());
        // An empty request returns without creating an iterator.
        if (wanted.empty()) {
            return;
        }
        std::shared_ptr<ObjectIterator> it = iterable.iter();
        std::uint64_t position = 0;
        PyObject *last = nullptr;
        auto out_of_range = [](std::uint64_t index) {
            THROWF(IndexException) << "Index " << index << " out of range";
        };
        try {
            for (const auto &[index, slot] : wanted) {
                if (index < position) {
                    // A repeated index gets the same object again. The callback receives a
                    // borrowed reference that stays valid only until last is replaced.
                    callback(slot, last);
                    continue;
                }
                // A short skip means the iterable ended before the index.
                if (index > position && it->skip(index - position) < index - position) {
                    out_of_range(index);
                }
                PyObject *object = it->next();
                if (!object) {
                    out_of_range(index);
                }
                // The previous object is released only once the next one is in hand.
                Py_XDECREF(last);
                last = object;
                callback(slot, last);
                position = index + 1;
            }
        } catch (...) {
            Py_XDECREF(last);
            throw;
        }
        Py_XDECREF(last);
    }

}
