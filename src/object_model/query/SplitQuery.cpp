/*
 * Builds and runs split queries. OR_QueryObserverBuilder gathers child iterators, each with a
 * Python decoration keyed by the iterator's UID, then releases the joined OR/ORX node and an
 * OR_QueryObserver that owns those decorations. The observer reports the decoration of the child
 * the joined node currently stands on, and rebind moves it to another iterator tree by UID.
 * SplitIterable keeps weak pointers to its snapshot fixtures. SplitIterator checks them when it is
 * built and on every unload, which returns a tuple with one loaded object per snapshot.
 */
#include "object_model/query/SplitQuery.hpp"

#include "core/python/ModuleServices.hpp"
#include "core/utils/Exceptions.hpp"
#include "workspace/Fixture.hpp"

namespace vln::object_model
{

    // --- DecorationMap ---

    DecorationMap::DecorationMap(const DecorationMap &other) : m_items(other.m_items)
    {
        // Each copied pointer gets its own reference, so the copy and the original each release
        // theirs in their destructors.
        for (auto &[id, object] : m_items) {
            Py_INCREF(object);
        }
    }

    DecorationMap::~DecorationMap()
    {
        // When the toolkit reports that objects cannot be released, the held references are left
        // untouched.
        if (!python::PyToolkit::canReleaseObjects()) {
            return;
        }
        for (auto &[id, object] : m_items) {
            Py_DECREF(object);
        }
    }

    void DecorationMap::set(std::uint64_t id, PyObject *object)
    {
        // For an existing id, the old object's reference is dropped before the new one takes its
        // slot.
        auto [it, inserted] = m_items.emplace(id, object);
        if (!inserted) {
            Py_DECREF(it->second);
            it->second = object;
        }
    }

    PyObject *DecorationMap::get(std::uint64_t id) const
    {
        auto it = m_items.find(id);
        return it == m_items.end() ? nullptr : it->second;
    }

    // --- OR_QueryObserver ---

    PyObject *OR_QueryObserver::getDecoration()
    {
        // The lookup uses the id of the child the observed node currently leads with. No node, or
        // a node at its end, yields null and so the exception below.
        PyObject *decoration = m_observed && !m_observed->isEnd() ? m_decorations.get(m_observed->getCurrentChildId())
                                                                   : nullptr;
        if (!decoration) {
            THROWF(InternalException) << "Split query decoration not found";
        }
        return decoration;
    }

    std::unique_ptr<QueryObserver> OR_QueryObserver::rebind(FT_IteratorBase &tree) const
    {
        FT_JoinORXIterator *node = nullptr;
        if (m_observed) {
            // If no node with this UID exists in the new tree, or it is not an FT_JoinORXIterator,
            // the observer gets a null node. The decoration map is copied, so references are
            // added.
            node = dynamic_cast<FT_JoinORXIterator *>(tree.find(m_observed->getUID()));
        }
        return std::make_unique<OR_QueryObserver>(node, m_decorations);
    }

    // --- OR_QueryObserverBuilder ---

    void OR_QueryObserverBuilder::add(std::unique_ptr<FT_Iterator> iterator, PyObject *decoration)
    {
        // The caller's reference to the decoration is consumed even when no iterator is given.
        if (!iterator) {
            Py_DECREF(decoration);
            return;
        }
        // The UID is read before the iterator is moved into the factory; getDecoration later looks
        // decorations up by it.
        m_decorations.set(iterator->getUID(), decoration);
        m_factory.add(std::move(iterator));
    }

    std::pair<std::unique_ptr<FT_Iterator>, std::unique_ptr<QueryObserver>>
    OR_QueryObserverBuilder::release(int direction)
    {
        FT_JoinORXIterator *join = nullptr;
        std::unique_ptr<FT_Iterator> node;
        // With no children, both node and join stay null. The decorations move into the observer
        // either way, which leaves this builder's map empty.
        if (m_factory.size() > 0) {
            node = m_factory.releaseJoin(direction, &join);
        }
        return {std::move(node), std::make_unique<OR_QueryObserver>(join, std::move(m_decorations))};
    }

    // --- SplitIterable ---

    SplitIterable::SplitIterable(const swine_ptr<Fixture> &fixture, const std::vector<swine_ptr<Fixture>> &snapshots,
                                 std::unique_ptr<FT_Iterator> ft_query, std::shared_ptr<Class> type,
                                 PyTypeObject *lang_type, QueryObservers observers, Filters filters)
        : ObjectIterable(fixture, std::move(ft_query), std::move(type), lang_type, std::move(observers),
                         std::move(filters))
    {
        for (const auto &snapshot : snapshots) {
            m_snapshots.emplace_back(snapshot);
        }
    }

    std::shared_ptr<ObjectIterator> SplitIterable::iter() const { return std::make_shared<SplitIterator>(*this); }

    // --- SplitIterator ---

    SplitIterator::SplitIterator(const SplitIterable &source)
        : ObjectIterator(source), m_snapshots(source.getSnapshotFixtures())
    {
        // Locking each snapshot once makes construction throw if any snapshot is gone or closed.
        for (std::size_t i = 0; i < m_snapshots.size(); ++i) {
            (void)lockSnapshot(i);
        }
    }

    SplitIterator::~SplitIterator()
    {
        if (python::PyToolkit::canReleaseObjects()) {
            for (PyObject *object : m_objects) {
                Py_XDECREF(object);
            }
        }
        m_objects.clear();
    }

    swine_ptr<Fixture> SplitIterator::lockSnapshot(std::size_t i) const
    {
        swine_ptr<Fixture> fixture = swine_ptr<Fixture>::try_lock_weak(m_snapshots[i]);
        if (!fixture || fixture->isClosed()) {
            THROWF(InputException) << "ObjectIterator is no longer accessible (prefix or snapshot closed)";
        }
        return fixture;
    }

    PyObject *SplitIterator::unload(std::uint64_t unique_address)
    {
        const auto &services = python::moduleServices();
        if (!services.unloadObject) {
            THROWF(InternalException) << "Objects cannot be loaded without the module";
        }
        // The first call creates one null slot per snapshot; after that, each slot holds the
        // previous call's object until it is replaced below.
        m_objects.resize(m_snapshots.size(), nullptr);
        for (std::size_t i = 0; i < m_snapshots.size(); ++i) {
            swine_ptr<Fixture> fixture = lockSnapshot(i);
            PyObject *object = services.unloadObject(fixture, unique_address, 0);
            Py_XDECREF(m_objects[i]);
            m_objects[i] = object;
        }
        PyObject *tuple = PyTuple_New(Py_ssize_t(m_objects.size()));
        if (!tuple) {
            THROWF(InternalException) << "Unable to create a tuple";
        }
        for (std::size_t i = 0; i < m_objects.size(); ++i) {
            // PyTuple_SET_ITEM steals a reference, so each slot gets a new one while m_objects
            // keeps its own. For example, three snapshots give a three-item tuple in snapshot
            // order.
            PyTuple_SET_ITEM(tuple, Py_ssize_t(i), Py_NewRef(m_objects[i]));
        }
        return tuple;
    }

}
