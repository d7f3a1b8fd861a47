// The Python type "Index", the module function `index`, and how stored indexes
// become members and come back: an Index assigned to an attribute is a counted
// VLN_INDEX member, loaded back through the prefix's language cache.
#include "bindings/python/IndexType.hpp"

#include "bindings/python/PyTypeManager.hpp"

#include "bindings/python/IndexQueries.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/python/TypeId.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/list/CollectionMembers.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

#include <cstdint>

namespace vln::python
{

    // Called before a modifying access through the wrapper. When the fixture has an open atomic
    // context, the index's address and its Python object are registered there; outside an atomic
    // section nothing happens.
    void WrapperTraits<object_model::Index>::beforeChange(PyObject *self, object_model::Index &index)
    {
        swine_ptr<Fixture> fixture = index.getFixture();
        if (AtomicContext *context = fixture->getAtomicContext()) {
            context->add(*fixture, index.getAddress(), self);
        }
    }

    namespace
    {
        // The cast does no type check, so callers must pass an object of IndexObjectType.
        IndexObject &wrapperOf(PyObject *self) { return *reinterpret_cast<IndexObject *>(self); }

        // The core index for reading: no atomic registration.
        object_model::Index &coreOf(PyObject *self)
        {
            // Reads through ext() rather than modifyExt(), so beforeChange is skipped. Reference
            // counting, detach and length go through this path as well as reads.
            return const_cast<object_model::Index &>(wrapperOf(self).ext());
        }

        // The index holds its Python object while it has changes to flush.
        void installChangeCallback(PyObject *self)
        {
            // The callback captures the raw self. Each true call adds one reference and each false
            // call drops one, so the Python object outlives its pending changes. The drop is
            // skipped when PyToolkit::canReleaseObjects() is false.
            coreOf(self).setChangeCallback([self](bool pending) {
                if (pending) {
                    Py_INCREF(self);
                } else if (PyToolkit::canReleaseObjects()) {
                    Py_DECREF(self);
                }
            });
        }

        PyObject *indexAdd(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            // The count is checked before the API lock is taken; both positional arguments are
            // passed to the core add in order.
            if (nargs != 2) {
                PyErr_SetString(PyExc_TypeError, "add() takes exactly two arguments");
                return nullptr;
            }
            return entry([&]() -> PyObject * {
                // modifyExt runs beforeChange first, so the change joins any open atomic section
                // before it is made.
                wrapperOf(self).modifyExt().add(args[0], args[1]);
                Py_RETURN_NONE;
            });
        }

        PyObject *indexRemove(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 2) {
                PyErr_SetString(PyExc_TypeError, "remove() takes exactly two arguments");
                return nullptr;
            }
            return entry([&]() -> PyObject * {
                wrapperOf(self).modifyExt().remove(args[0], args[1]);
                Py_RETURN_NONE;
            });
        }

        PyObject *indexFlush(PyObject *self, PyObject *)
        {
            return entry([&]() -> PyObject * {
                // A read-only prefix is refused before anything is touched.
                FixtureLock lock(coreOf(self).getFixture());
                // The lock comes before modifyExt, so a refused prefix never registers the index
                // with an atomic section.
                object_model::Index &index = wrapperOf(self).modifyExt();
                // The read path flushes and gives the pending reference back.
                (void)index.size();
                Py_RETURN_NONE;
            });
        }

        PyObject *indexSelect(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            static const char *keywords[] = {"low", "high", "null_first", nullptr};
            PyObject *low = nullptr, *high = nullptr;
            int null_first = 0;
            // All three arguments are optional. An omitted low or high stays null and goes as a
            // null pointer to selectFromIndex, and the p format converts null_first by its truth.
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOp", const_cast<char **>(keywords), &low, &high,
                                             &null_first)) {
                return nullptr;
            }
            return entry([&]() -> PyObject * { return selectFromIndex(coreOf(self), low, high, null_first != 0); });
        }

        PyObject *indexSort(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            // Only the source is positional. desc and null_first are read from the keyword dict by
            // hand, and any other keyword is ignored.
            if (PyTuple_GET_SIZE(args) != 1) {
                PyErr_SetString(PyExc_TypeError, "sort() takes exactly one positional argument");
                return nullptr;
            }
            bool ascending = true, null_first = false;
            if (kwargs) {
                if (PyObject *desc = PyDict_GetItemString(kwargs, "desc")) {
                    const int truth = PyObject_IsTrue(desc);
                    if (truth < 0) {
                        return nullptr;
                    }
                    // desc=True gives ascending=false. When the truth test of a value fails, its
                    // Python error is returned as is.
                    ascending = truth == 0;
                }
                if (PyObject *nulls = PyDict_GetItemString(kwargs, "null_first")) {
                    const int truth = PyObject_IsTrue(nulls);
                    if (truth < 0) {
                        return nullptr;
                    }
                    null_first = truth != 0;
                }
            }
            PyObject *source = PyTuple_GET_ITEM(args, 0);
            // self is passed as the owner, so a sorted result keeps this Index alive in order to
            // sort again.
            return entry([&]() -> PyObject * { return sortByIndex(self, coreOf(self), source, ascending, null_first); });
        }

        Py_ssize_t indexLength(PyObject *self)
        {
            return entry([&]() -> Py_ssize_t {
                object_model::Index &index = coreOf(self);
                index.getFixture()->tryRefreshOnAccess();
                // The fixture is refreshed first, and the size is narrowed to Py_ssize_t for
                // len().
                return static_cast<Py_ssize_t>(index.size());
            });
        }

        template <typename F> PyCFunction cast(F function)
        {
            // Casting through void(*)() converts the differing signatures to PyCFunction; each
            // table entry's flags tell Python the real calling convention.
            return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
        }

        // range and select share indexSelect, so range takes the same low, high and null_first
        // arguments.
        PyMethodDef indexMethods[] = {
            {"add", cast(indexAdd), METH_FASTCALL, "Add item to index."},
            {"remove", cast(indexRemove), METH_FASTCALL, "Remove item from index if it exists."},
            {"sort", cast(indexSort), METH_VARARGS | METH_KEYWORDS, "Sort results of other iterator."},
            {"range", cast(indexSelect), METH_VARARGS | METH_KEYWORDS, "Deprecated"},
            {"select", cast(indexSelect), METH_VARARGS | METH_KEYWORDS, "Extract unsorted values from a specific range"},
            {"flush", cast(indexFlush), METH_NOARGS, "Flush buffered changes"},
            {nullptr, nullptr, 0, nullptr},
        };

        // Only sq_length is set, which gives len(index) and nothing else of the sequence protocol.
        PySequenceMethods indexSequence = [] {
            PySequenceMethods methods{};
            methods.sq_length = indexLength;
            return methods;
        }();

        void indexDealloc(PyObject *self)
        {
            // After interpreter shutdown the core index is not destroyed and no API lock is taken;
            // the object's memory is still freed.
            if (Py_IsInitialized()) {
                // The destructor flushes what is still pending and never throws.
                auto api = PyToolkit::lockApi();
                wrapperOf(self).destroy();
            }
            Py_TYPE(self)->tp_free(self);
        }

        PyTypeObject makeIndexType()
        {
            PyTypeObject type = makeStaticType("Index", "vorlen indexing object", sizeof(IndexObject), allocateOnly);
            type.tp_dealloc = indexDealloc;
            type.tp_as_sequence = &indexSequence;
            type.tp_methods = indexMethods;
            return type;
        }

        // --- member rows ---

        // An Index as a member: the index joins the owner's prefix (moved while
        // it holds no pairs and nothing references it) and gains one reference.
        std::uint64_t convertIndex(const swine_ptr<Fixture> &owner, PyObject *value, StorageClass,
                                   object_model::AccessFlags)
        {
            // Example: an index made in prefix A and assigned to a member in prefix B with no
            // references moves to B. With references, the assignment throws before anything
            // changes.
            object_model::Index &index = PyTypeManager::extractMutableIndex(value);
            if (index.getFixture()->getUUID() != owner->getUUID()) {
                if (index.hasRefs()) {
                    THROWF(InputException) << "Index with references cannot be moved to another fixture";
                }
                index.moveTo(owner);
            }
            // Each conversion adds one reference, which releaseIndex later drops.
            index.incRef(false);
            return index.getAddress();
        }

        // An index held by a tuple that moves to another prefix: refused as the
        // conversion in the target would refuse it, before anything changes.
        void checkIndexMove(PyObject *value, const swine_ptr<Fixture> &)
        {
            if (!IndexObject_Check(value)) {
                THROWF(InputException) << "Expected an Index object";
            }
            object_model::Index &index = coreOf(value);
            const auto [tags, objects] = index.getRefs();
            // Allows no tag references and at most one object reference, then lets the index run
            // its own movability check.
            if (tags != 0 || objects > 1) {
                THROWF(InputException) << "Index with references cannot be moved to another fixture";
            }
            index.checkMovable();
        }

        void adjustIndexRefs(PyObject *value, int delta)
        {
            if (!IndexObject_Check(value)) {
                THROWF(InputException) << "Expected an Index object";
            }
            // Any delta that is not positive, zero included, decrements once; only the sign of
            // delta matters.
            if (delta > 0) {
                coreOf(value).incRef(false);
            } else {
                coreOf(value).decRef(false);
            }
        }

        PyObject *loadIndex(const swine_ptr<Fixture> &owner, std::uint64_t value, std::uint32_t,
                            object_model::AccessFlags access)
        {
            // The access flags' raw value becomes unloadIndex's access_options, and the unnamed
            // type tag argument is unused.
            return unloadIndex(owner, value, access.value());
        }

        // Drops one reference; the index goes with its last holder (the garbage
        // list drops an unreferenced index when its last instance is let go).
        void releaseIndex(const swine_ptr<Fixture> &owner, std::uint64_t value)
        {
            // Each path drops the cache's reference. A live cached wrapper drops the count through
            // its own core, so the pending state it buffers stays in one place. Otherwise a
            // temporary core index over the address does it.
            if (PyObject *live = owner->getLangCache().get(value)) {
                if (IndexObject_Check(live) && wrapperOf(live).isLive()) {
                    coreOf(live).decRef(false);
                    Py_DECREF(live);
                    return;
                }
                Py_DECREF(live);
            }
            object_model::Index temporary(owner, AddressType(value));
            temporary.decRef(false);
        }

        void detachIndex(PyObject *object)
        {
            // Blank or destroyed wrappers and objects of other types are left alone.
            if (IndexObject_Check(object) && wrapperOf(object).isLive()) {
                coreOf(object).detach();
            }
        }
    }

    PyTypeObject IndexObjectType = makeIndexType();

    bool IndexObject_Check(PyObject *object) { return PyObject_TypeCheck(object, &IndexObjectType) != 0; }

    IndexObject *IndexObject_new()
    {
        // tp_alloc zero-fills the object and constructs no core index, so makeNew must follow
        // before any method can use it.
        return reinterpret_cast<IndexObject *>(IndexObjectType.tp_alloc(&IndexObjectType, 0));
    }

    PyObject *unloadIndex(const swine_ptr<Fixture> &fixture, std::uint64_t address, std::uint16_t)
    {
        // A cached wrapper wins, whatever the access options.
        if (PyObject *live = fixture->getLangCache().get(address)) {
            return live;
        }
        PyRef object(reinterpret_cast<PyObject *>(IndexObject_new()));
        // An allocation failure is turned into an exception, so callers on the member-loading path
        // get a throw rather than a pending Python error.
        if (!object) {
            PyErr_Clear();
            THROWF(InternalException) << "Allocation of an Index failed";
        }
        wrapperOf(object.get()).makeNew(fixture, AddressType(address));
        // The callback is installed before the wrapper is cached, so pending changes keep the
        // object alive from its first use.
        installChangeCallback(object.get());
        // Cached whatever the options: an index buffers its changes in its one
        // wrapper, so a second wrapper over the record would lose or repeat them.
        fixture->getLangCache().add(address, object.get());
        return object.release();
    }

    void initIndexType()
    {
        // Conversion is keyed by TypeId, while loading, release and move operations are keyed by
        // StorageClass.
        object_model::registerMemberConverter(TypeId::VLN_INDEX, convertIndex);
        object_model::registerMemberLoader(StorageClass::VLN_INDEX, loadIndex);
        object_model::registerMemberReleaser(StorageClass::VLN_INDEX, releaseIndex);
        object_model::registerMoveOps(StorageClass::VLN_INDEX, object_model::MoveOps{checkIndexMove, adjustIndexRefs});
        AtomicContext::registerDetachFunction(TypeId::VLN_INDEX, detachIndex);
    }

    PyObject *PyAPI_index(PyObject *, PyObject *const *, Py_ssize_t nargs)
    {
        if (nargs != 0) {
            PyErr_SetString(PyExc_TypeError, "Index object does not accept arguments");
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            // A new index is made in the workspace's current prefix.
            swine_ptr<Fixture> fixture = PyWorkspace::instance().getWorkspace().getCurrentFixture();
            PyRef object(reinterpret_cast<PyObject *>(IndexObject_new()));
            if (!object) {
                return nullptr;
            }
            // The lock is taken before the core index is created in the fixture.
            FixtureLock lock(fixture);
            object_model::Index &index = wrapperOf(object.get()).makeNew(fixture);
            installChangeCallback(object.get());
            // The new wrapper is cached under its address before it is returned, so a later load
            // of the same address finds this object.
            fixture->getLangCache().add(index.getAddress(), object.get());
            return object.release();
        });
    }

}
