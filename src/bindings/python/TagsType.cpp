// The Python type "vorlen.Tags": a tag manager over memo objects (tags(a, b)),
// whose add and remove (and + and -) tag all of them at once, each object in
// its own prefix's tag index.
#include "bindings/python/MemoObject.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/QueryTypes.hpp"
#include "bindings/python/TagKeys.hpp"

#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace vln::python
{

    namespace
    {
        // Tags the objects named at construction; every prefix involved is
        // marked modified after the first change.
        class ObjectTagManager
        {
        public:
            ObjectTagManager(PyObject *const *objects, Py_ssize_t count)
            {
                // An empty manager stays inert: add and remove return at once, before the
                // read-only check.
                m_empty = count == 0;
                // Starts writable and turns read-only as soon as one object's prefix is not
                // read_write. A single read-only object therefore refuses changes for all of them.
                m_access_read_write = true;
                for (Py_ssize_t i = 0; i < count; ++i) {
                    Entry entry;
                    entry.m_object = PyRef::borrow(objects[i]);
                    swine_ptr<Fixture> fixture = getMemoFixture(objects[i]);
                    (void)fixture->getResources().select<object_model::TagIndex>();
                    // Records whether the object already carries tag references. If it does not,
                    // the type tags of its class are added on its first add.
                    entry.m_type_tags_present = memoHasTagRefs(objects[i]);
                    if (fixture->getAccessType() != AccessType::read_write) {
                        m_access_read_write = false;
                    }
                    bool known = false;
                    // Each fixture is kept once, found by a linear scan over weak handles. For
                    // tags(a, b) with a and b in one prefix, one handle is kept.
                    for (const auto &held : m_fixtures) {
                        known = known || held == weak_swine_ptr<Fixture>(fixture);
                    }
                    if (!known) {
                        m_fixtures.emplace_back(fixture);
                    }
                    m_entries.push_back(std::move(entry));
                }
            }

            void add(PyObject *const *tags, Py_ssize_t count)
            {
                if (m_empty) {
                    return;
                }
                // Checked once before any object is touched, so a read-only manager changes
                // nothing.
                checkWritable();
                for (Entry &entry : m_entries) {
                    // The index is looked up on every call rather than kept, so a prefix closed
                    // since construction fails here.
                    object_model::TagIndex &index = indexOf(entry);
                    addTagsOf(index, entry.m_object.get(), tags, count);
                    if (!entry.m_type_tags_present) {
                        // An object that carried no tag (declared without default
                        // tags) gains the type tags of its class chain now.
                        auto subject = makeMemoTagSubject(entry.m_object.get());
                        for (std::uint64_t tag : subject->getTypeTags()) {
                            index.addTag(subject, tag, true);
                        }
                        // Set so that the type tags are added at most once for each entry of this
                        // manager.
                        entry.m_type_tags_present = true;
                    }
                }
                // Runs after every entry, so each add marks the fixtures even when the tags were
                // already present.
                markFixtures();
            }

            void remove(PyObject *const *tags, Py_ssize_t count)
            {
                if (m_empty) {
                    return;
                }
                checkWritable();
                for (Entry &entry : m_entries) {
                    // Removal does not take away the type tags that add gave an object.
                    removeTagsOf(indexOf(entry), entry.m_object.get(), tags, count);
                }
                markFixtures();
            }

        private:
            // One entry per constructor argument, duplicates included. It holds the object through
            // a PyRef made with PyRef::borrow.
            struct Entry
            {
                PyRef m_object;
                bool m_type_tags_present = false;
            };

            // The object's prefix may have been closed since the manager was made.
            static object_model::TagIndex &indexOf(const Entry &entry)
            {
                swine_ptr<Fixture> fixture = getMemoFixture(entry.m_object.get());
                // A fixture without a slot allocator is treated as closed, and the object is
                // refused.
                if (!fixture->getSlotAllocator()) {
                    THROWF(InputException) << "Object is no longer accessible";
                }
                return fixture->getResources().select<object_model::TagIndex>();
            }

            bool m_empty = true;
            bool m_access_read_write = false;
            std::vector<Entry> m_entries;
            std::vector<weak_swine_ptr<Fixture>> m_fixtures;

            void checkWritable() const
            {
                if (!m_access_read_write) {
                    THROWF(InputException) << "ObjectTagManager: cannot add tags to read-only object";
                }
            }

            // Every change marks: a prefix committed after an earlier change of
            // this manager would otherwise not see the later ones until
            // something else changed it.
            void markFixtures()
            {
                for (const auto &weak : m_fixtures) {
                    // Fixtures that no longer exist are skipped.
                    if (auto fixture = swine_ptr<Fixture>::try_lock_weak(weak)) {
                        fixture->onUpdated();
                    }
                }
            }
        };

        struct TagsObject
        {
            PyObject_HEAD
            // Null for a manager made by calling the type: it names nothing and
            // refuses every change as a read-only one.
            ObjectTagManager *m_manager;
        };

        ObjectTagManager &managerOf(PyObject *self)
        {
            ObjectTagManager *manager = reinterpret_cast<TagsObject *>(self)->m_manager;
            // A null manager is refused with the same text as a read-only prefix.
            if (!manager) {
                THROWF(InputException) << "ObjectTagManager: cannot add tags to read-only object";
            }
            return *manager;
        }

        PyObject *tagsAdd(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return entry([&]() -> PyObject * {
                managerOf(self).add(args, nargs);
                Py_RETURN_NONE;
            });
        }

        PyObject *tagsRemove(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return entry([&]() -> PyObject * {
                managerOf(self).remove(args, nargs);
                Py_RETURN_NONE;
            });
        }

        // Only with the manager on the left: `x + tags` is not ours to answer.
        PyObject *tagsPlus(PyObject *self, PyObject *tag)
        {
            // For `x + tags` the interpreter calls nb_add with the manager as the second argument,
            // so the first one is checked.
            if (Py_TYPE(self) != &TagsObjectType) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            return entry([&]() -> PyObject * {
                managerOf(self).add(&tag, 1);
                // Returns the manager itself with a new reference. `t += a` then keeps t bound to
                // the same manager, and `t + a + b` chains.
                return Py_NewRef(self);
            });
        }

        PyObject *tagsMinus(PyObject *self, PyObject *tag)
        {
            if (Py_TYPE(self) != &TagsObjectType) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            return entry([&]() -> PyObject * {
                managerOf(self).remove(&tag, 1);
                return Py_NewRef(self);
            });
        }

        void tagsDealloc(PyObject *self)
        {
            {
                // The manager is deleted while the API lock is held. The object's memory is freed
                // after the lock is released.
                auto api = PyToolkit::lockApi();
                auto *tags = reinterpret_cast<TagsObject *>(self);
                delete tags->m_manager;
                tags->m_manager = nullptr;
            }
            Py_TYPE(self)->tp_free(self);
        }

        PyMethodDef tagsMethods[] = {
            {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tagsAdd)), METH_FASTCALL,
             "Assign tags to an instance."},
            {"remove", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tagsRemove)), METH_FASTCALL,
             "Remove tags from an instance."},
            {nullptr, nullptr, 0, nullptr},
        };

        PyNumberMethods makeNumberMethods()
        {
            PyNumberMethods methods{};
            // These slots back + and -. Because no in-place slots are set, += and -= fall back to
            // them and rebind to the returned manager.
            methods.nb_add = tagsPlus;
            methods.nb_subtract = tagsMinus;
            return methods;
        }
        PyNumberMethods tagsNumber = makeNumberMethods();

        PyTypeObject makeTagsType()
        {
            PyTypeObject type = makeStaticType("vorlen.Tags", "vorlen tag manager object", sizeof(TagsObject),
                                               allocateOnly);
            type.tp_dealloc = tagsDealloc;
            type.tp_methods = tagsMethods;
            type.tp_as_number = &tagsNumber;
            return type;
        }
    }

    PyTypeObject TagsObjectType = makeTagsType();

    PyObject *PyAPI_tags(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        return entry([&]() -> PyObject * {
            for (Py_ssize_t i = 0; i < nargs; ++i) {
                // Every argument is checked before the manager object is allocated, so one
                // non-memo argument creates nothing.
                if (!PyMemo_Check(args[i])) {
                    THROWF(InputException) << "All arguments must be vorlen memo objects";
                }
            }
            PyRef self(TagsObjectType.tp_alloc(&TagsObjectType, 0));
            if (!self) {
                return nullptr;
            }
            reinterpret_cast<TagsObject *>(self.get())->m_manager = new ObjectTagManager(args, nargs);
            return self.release();
        });
    }

}
