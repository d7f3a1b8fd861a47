/*
 * Turns Python classes into memo types backed by stored objects, and loads those objects back as
 * Python instances. The decorator builds a heap type on top of the user class, and that type's
 * slots send construction, attribute access, comparison, hashing and deallocation to an object
 * core held inside the wrapper. A new instance starts pending: its class is known but it has no
 * stored object, and attributes set in `__init__` are staged. The stored object is made when the
 * user's `__init__` returns, or earlier when the instance is materialized or assigned as a value.
 * It is then entered in the prefix's language cache, which keeps one Python object per address,
 * and given its default type tags. Loading by address (unloadMemoObject, fetch, singletons) checks
 * that cache first and then reads the record, whose class flag picks the mutable or immutable
 * wrapper. initMemoTypes installs service callbacks through which the core reaches these Python
 * objects, and the module functions sit on top of all this.
 */
#include "bindings/python/MemoObject.hpp"

#include "bindings/python/ClassReflection.hpp"
#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/WeakProxy.hpp"
#include "core/python/ModuleServices.hpp"
#include "core/python/TypeId.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/value/ObjectId.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace vln::python
{

    using object_model::Class;
    using object_model::ClassFactory;
    using object_model::Object;
    using object_model::ObjectImmutableImpl;

    namespace
    {
        // Attribute names that start with these four characters skip the stored members and use
        // Python's generic attribute handling. isPrivateName compares exactly 4 characters, so
        // that count must stay equal to the length of this prefix.
        constexpr const char *PRIVATE_PREFIX = "_X__";
        // The no_cache access option as a bit of the 16-bit access_options word taken by
        // unloadMemoObject and loadStored.
        constexpr std::uint16_t NO_CACHE = std::uint16_t(AccessOptions::no_cache);

        bool isPrivateName(const char *name) { return std::strncmp(name, PRIVATE_PREFIX, 4) == 0; }

        // Each prefix (fixture) has its own class factory resource. One memo type therefore maps
        // to a separate Class record in every prefix it is used in.
        ClassFactory &factoryOf(const swine_ptr<Fixture> &fixture)
        {
            return fixture->getResources().select<ClassFactory>();
        }

        Workspace &workspace() { return PyWorkspace::instance().getWorkspace(); }

        // The class record's immutable flag decides which wrapper, MemoObject or
        // MemoImmutableObject, a stored object of that class loads into. The load paths refuse a
        // type whose kind disagrees with it.
        bool isImmutableClass(const Class &cls)
        {
            return (cls.getFlags() & std::uint32_t(object_model::ClassFlags::immutable)) != 0;
        }

        // The text of a str argument, or null with TypeError set.
        const char *utf8(PyObject *text)
        {
            // The returned pointer borrows the buffer the str keeps. Callers must copy it, as
            // dynPrefixOf does, before the str is released.
            const char *result = PyUnicode_AsUTF8(text);
            return result;
        }

        // --- slots, one set per kind ---

        template <typename W> W &wrapperOf(PyObject *self) { return *reinterpret_cast<W *>(self); }

        // Gets the core type T out of a PyWrapper<T, N, H>, so code can name the core's
        // ClassResolver and Handle types. The primary template has no definition, so any W that is
        // not a PyWrapper fails to compile.
        template <typename W> struct CoreOf;
        template <typename T, int N, typename H> struct CoreOf<PyWrapper<T, N, H>>
        {
            using type = T;
        };
        template <typename W> using CoreT = typename CoreOf<W>::type;

        // Builds text of the form "<module.Class instance uuid=...>". The uuid part is an ObjectId
        // made from the prefix UUID, the unique address and the OBJECT_REF storage class, encoded
        // with toBase32, which is the encoding tryFetch reads back with fromBase32. A pending
        // instance shows "(uninitialized)" instead.
        template <typename W> std::string memoText(PyObject *self)
        {
            auto &core = wrapperOf<W>(self).ext();
            std::string text = "<";
            text += Py_TYPE(self)->tp_name;
            if (core.hasInstance()) {
                object_model::ObjectId id{core.getFixture()->getUUID(), core.getUniqueAddress().getValue(),
                                          vln::StorageClass::OBJECT_REF};
                text += " instance uuid=" + id.toBase32();
            } else {
                text += " (uninitialized)";
            }
            return text + ">";
        }

        // Serves as tp_str when the user class defines none (see makeMemoType). It runs inside
        // entry like every slot here that can throw.
        template <typename W> PyObject *memoRepr(PyObject *self)
        {
            return entry([&]() -> PyObject * {
                const std::string text = memoText<W>(self);
                return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
            });
        }

        // The class of a memo type in the fixture, made when it is missing and the
        // prefix is writable; null when missing in a read-only prefix.
        std::shared_ptr<Class> classIn(const swine_ptr<Fixture> &fixture, PyTypeObject *type)
        {
            // The lookup runs without the fixture lock. Only creating a missing class takes the
            // lock, and only in a read_write prefix. A read-only prefix that lacks the class gives
            // null, and newPendingIn then defers the class.
            ClassFactory &factory = factoryOf(fixture);
            if (auto existing = factory.tryGetExistingType(type)) {
                return existing;
            }
            if (fixture->getAccessType() != AccessType::read_write) {
                return nullptr;
            }
            FixtureLock lock(fixture);
            return factory.getOrCreateType(type);
        }

        // A pending instance of the type whose object will be made in the fixture.
        template <typename W> PyObject *newPendingIn(PyTypeObject *type, const swine_ptr<Fixture> &fixture)
        {
            // The class is resolved before tp_alloc, so a throw from classIn leaves no half-built
            // Python object behind.
            std::shared_ptr<Class> cls = classIn(fixture, type);
            PyObject *self = type->tp_alloc(type, 0);
            if (!self) {
                return nullptr;
            }
            auto &wrapper = wrapperOf<W>(self);
            // Cleared before makeNew, so the wrapper counts as holding no core until makeNew has
            // built one. The dealloc triggered by the Py_DECREF in the catch below goes through
            // this wrapper.
            wrapper.m_live = 0;
            try {
                if (cls) {
                    wrapper.makeNew(std::move(cls));
                } else {
                    // The class does not exist in the read-only prefix: set_prefix
                    // may still name a prefix where it can be made.
                    wrapper.makeNew(typename CoreT<W>::ClassResolver([type](const swine_ptr<Fixture> &target) {
                        // Runs later with the prefix that set_prefix chose. It takes that prefix's
                        // lock and creates the class there, so a pending instance from a read-only
                        // prefix can still get an object in a writable one.
                        FixtureLock lock(target);
                        return factoryOf(target).getOrCreateType(type);
                    }));
                }
            } catch (...) {
                // Drops the half-built instance and rethrows, so the error comes out of the slot's
                // entry wrapper.
                Py_DECREF(self);
                throw;
            }
            return self;
        }

        template <typename W> PyObject *tryMemoNew(PyTypeObject *type)
        {
            // The decoration is changed in place: a declared prefix is opened read_write once, on
            // the first construction, and its UUID is kept in fixture_uuid. Later constructions
            // reuse that UUID. Without a declared prefix, the stored fixture_uuid is used as it
            // stands.
            MemoTypeDecoration &decoration = PyTypeManager::instance().getMemoTypeDecoration(type);
            Workspace &ws = workspace();
            const std::uint64_t uuid = [&] {
                if (decoration.info.prefix_name && decoration.info.fixture_uuid == 0) {
                    decoration.info.fixture_uuid =
                        ws.getFixture(PrefixName(*decoration.info.prefix_name), AccessType::read_write)->getUUID();
                }
                return decoration.info.fixture_uuid;
            }();
            // Opened read_only here. In a prefix that lacks the class, this leads to a pending
            // instance with a deferred class resolver.
            swine_ptr<Fixture> fixture = ws.getFixture(uuid, AccessType::read_only);
            return newPendingIn<W>(type, fixture);
        }

        // The constructor arguments are ignored here. Python passes them on to tp_init, where the
        // user's `__init__` receives them.
        template <typename W> PyObject *memoNew(PyTypeObject *type, PyObject *, PyObject *)
        {
            return entry([&] { return tryMemoNew<W>(type); });
        }

        // The prefix a singleton constructor call names through py_dyn_prefix ("" for none).
        std::string dynPrefixOf(const MemoTypeDecoration &decoration, PyObject *args, PyObject *kwargs)
        {
            // With no py_dyn_prefix the result is "". Otherwise the callable gets the
            // constructor's own args and kwargs, and its str result names the prefix. A call that
            // raised and a result of None both give "". The caller tells them apart with
            // PyErr_Occurred, which also catches the TypeError set below for a non-str result.
            if (!decoration.dyn_prefix) {
                return {};
            }
            // PyObject_Call needs a tuple, so an empty one is made only when no args tuple was
            // passed.
            PyRef empty_args(args ? nullptr : PyTuple_New(0));
            PyRef result(PyObject_Call(decoration.dyn_prefix.get(), args ? args : empty_args.get(), kwargs));
            if (!result || result.get() == Py_None) {
                return {};
            }
            if (!PyUnicode_Check(result.get())) {
                PyErr_SetString(PyExc_TypeError, "py_dyn_prefix must return a str or None");
                return {};
            }
            // Copied into a std::string while `result` still holds the str that owns the UTF-8
            // buffer.
            const char *text = utf8(result.get());
            return text ? std::string(text) : std::string();
        }

        template <typename W> int tryMemoInit(PyObject *self, PyObject *args, PyObject *kwargs, PyObject **adopted);

        template <typename W> PyObject *tryMemoNewSingleton(PyTypeObject *type, PyObject *args, PyObject *kwargs)
        {
            // Constructing a singleton type: pick the prefix, return the singleton already stored
            // there, or else make a pending instance and run the user's `__init__` on it right
            // away.
            MemoTypeDecoration &decoration = PyTypeManager::instance().getMemoTypeDecoration(type);
            Workspace &ws = workspace();
            const std::string dyn = dynPrefixOf(decoration, args, kwargs);
            // An error raised by py_dyn_prefix, or its TypeError for a non-str result, ends the
            // construction here.
            if (PyErr_Occurred()) {
                return nullptr;
            }
            swine_ptr<Fixture> fixture;
            if (!dyn.empty()) {
                // Opened as a declared prefix is: for writing, so that the singleton
                // found there, or the one made there, can be changed. A prefix that is
                // open already is taken as it is.
                fixture = ws.getFixture(PrefixName(dyn), AccessType::read_write);
            } else {
                // The same one-time resolution of a declared prefix's UUID as in tryMemoNew.
                if (decoration.info.prefix_name && decoration.info.fixture_uuid == 0) {
                    decoration.info.fixture_uuid =
                        ws.getFixture(PrefixName(*decoration.info.prefix_name), AccessType::read_write)->getUUID();
                }
                fixture = ws.getFixture(decoration.info.fixture_uuid, AccessType::read_only);
            }
            // A stored singleton comes back as a new reference. Python then calls tp_init on it,
            // and tryMemoInit returns at once because it already has an instance.
            if (PyObject *existing = tryMemoObject_open_singleton(type, fixture)) {
                return existing;
            }
            // Null without an error means the class has no singleton stored in this prefix yet, so
            // a new one is built.
            if (PyErr_Occurred()) {
                return nullptr;
            }
            // The user's __init__ runs here rather than in tp_init: when it names the
            // prefix whose singleton this is to be (vorlen.BadPrefixError), the
            // constructor must return the Python object that singleton already has.
            // tp_init then finds the object made and does nothing.
            PyRef self(newPendingIn<W>(type, fixture));
            if (!self) {
                return nullptr;
            }
            PyObject *adopted = nullptr;
            // `adopted` lets a BadPrefixError raised inside `__init__` hand back the Python object
            // that the named prefix's singleton already has.
            if (tryMemoInit<W>(self.get(), args, kwargs, &adopted) < 0) {
                return nullptr;
            }
            // When a singleton was adopted, the PyRef drops the pending instance and the adopted
            // object is the result. Otherwise ownership of the pending instance passes to the
            // caller.
            return adopted ? adopted : self.release();
        }

        template <typename W> PyObject *memoNewSingleton(PyTypeObject *type, PyObject *args, PyObject *kwargs)
        {
            return entry([&] { return tryMemoNewSingleton<W>(type, args, kwargs); });
        }

        // After a user __init__ failed with vorlen.BadPrefixError: the singleton of
        // the class in the prefix the error names becomes the result. True when that
        // happened (the error is then dropped). The Python object the singleton
        // already has there is the result when `adopted` can take it; otherwise the
        // singleton is loaded into this instance, which the language cache then
        // keeps for it unless it holds one already.
        template <typename W> bool adoptSingleton(PyObject *self, PyObject *raised, PyObject **adopted)
        {
            // The error's first argument must be the prefix UUID as an int. If it is missing or
            // not convertible, the conversion error is cleared and false is returned, so the
            // caller re-raises the original BadPrefixError.
            PyRef args(PyObject_GetAttrString(raised, "args"));
            if (!args || !PyTuple_Check(args.get()) || PyTuple_GET_SIZE(args.get()) < 1) {
                PyErr_Clear();
                return false;
            }
            const unsigned long long uuid = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(args.get(), 0));
            if (PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            // Opened by UUID, read_only. The class looked up is the one this Python type has in
            // that prefix.
            swine_ptr<Fixture> fixture = workspace().getFixture(std::uint64_t(uuid), AccessType::read_only);
            std::shared_ptr<Class> cls = factoryOf(fixture).tryGetExistingType(Py_TYPE(self));
            // No class, or no singleton stored, in that prefix: nothing is adopted and the user's
            // error stands.
            if (!cls || !cls->isExistingSingleton()) {
                return false;
            }
            const AddressType address = cls->getSingletonAddress();
            // No-cache classes never enter the language cache, so the lookup is skipped for them.
            // The decMemoRef that follows a cache lookup, here and elsewhere, leaves only the
            // Python reference that the PyRef owns.
            PyRef live(cls->isNoCache() ? nullptr : fixture->getLangCache().get(address));
            if (live) {
                decMemoRef(live.get());
                // Only an object of exactly this type is handed back as the constructor's result.
                // Otherwise, or when `adopted` is null (the tp_init path), the singleton is opened
                // into self.
                if (adopted && Py_TYPE(live.get()) == Py_TYPE(self)) {
                    *adopted = live.release();
                    return true;
                }
            }
            auto &wrapper = wrapperOf<W>(self);
            // The pending core is destroyed before makeNew opens the singleton at its address in
            // the same storage. A failure sets RuntimeError and rethrows; tryMemoInit catches it
            // and sees that error already set.
            wrapper.destroy();
            try {
                wrapper.makeNew(fixture, address, cls);
            } catch (...) {
                PyErr_SetString(PyExc_RuntimeError, "Unloading singleton failed");
                throw;
            }
            // When the cache already has a Python object for the singleton (of another type), that
            // entry is kept and self stays out of the cache.
            if (!live && !cls->isNoCache()) {
                fixture->getLangCache().add(address, self);
            }
            return true;
        }

        // A memo instance as a tagged object: the tag index keeps the Python
        // instance (and so its handle) until the flush that applies its tags; an
        // instance still in its __init__ is kept until a flush finds its record.
        template <typename W> class MemoTagSubject : public object_model::TagSubject
        {
        public:
            // Holds a strong reference to the instance for as long as the tag index keeps this
            // subject.
            explicit MemoTagSubject(PyObject *self) : m_self(Py_NewRef(self)) {}
            ~MemoTagSubject() override
            {
                // The reference is dropped only when ensureGIL gives a usable state. Otherwise the
                // reference is left as it is.
                if (auto gil = PyToolkit::ensureGIL()) {
                    Py_DECREF(m_self);
                }
            }

            // Stays empty while the instance is pending, which is how the index knows to wait for
            // the record before it applies the tags.
            std::optional<UniqueAddress> tryGetUniqueAddress() const override
            {
                const auto &core = wrapperOf<W>(m_self).ext();
                if (!core.hasInstance()) {
                    return std::nullopt;
                }
                return core.getUniqueAddress();
            }
            // The Python object's address identifies the subject, so two subjects made for the
            // same instance count as the same.
            const void *identity() const override { return m_self; }
            bool isDropped() const override { return wrapperOf<W>(m_self).ext().isExpired(); }
            bool isDefunct() const override { return wrapperOf<W>(m_self).ext().isDefunct(); }
            void incTagRef() override { core().incRef(true); }
            // Drops a tag reference (the `true` argument) and reports whether the core has no
            // references left.
            bool decTagRef() override
            {
                core().decRef(true);
                return !core().hasRefs();
            }
            bool hasRefs() const override { return wrapperOf<W>(m_self).ext().hasRefs(); }
            bool hasAnyRefs() const override { return wrapperOf<W>(m_self).ext().hasAnyRefs(); }
            // Held by something besides this subject and the store's own holds
            // (the language cache, objects waiting for their record), which are
            // counted as memo references.
            bool isHeldElsewhere() const override
            {
                // The -1 removes this subject's own reference. Example: refcount 5 with 3 memo
                // references gives 5 - 1 - 3 = 1 > 0, so the instance is held elsewhere. With
                // refcount 4 the result is 0, and it is not.
                return std::int64_t(Py_REFCNT(m_self)) - 1 - std::int64_t(wrapperOf<W>(m_self).ext().getMemoRefs()) > 0;
            }
            std::vector<std::uint64_t> getTypeTags() const override
            {
                std::vector<std::uint64_t> tags;
                // Collects the address of the object's class and of each base class up the chain,
                // most-derived first.
                for (Class *cls = wrapperOf<W>(m_self).ext().getClassPtr().get(); cls; cls = cls->getBaseClassPtr()) {
                    tags.push_back(cls->getAddress());
                }
                return tags;
            }

        private:
            PyObject *m_self;

            // Reaches the mutable core directly in the wrapper's storage, so the const
            // reference-counting methods can call incRef and decRef.
            CoreT<W> &core() const { return *std::launder(reinterpret_cast<CoreT<W> *>(wrapperOf<W>(m_self).m_storage)); }
        };

        // After the stored object of a new instance was made (its fixture locked):
        // the language cache and the default type tags.
        template <typename W> void registerCreated(PyObject *self, const swine_ptr<Fixture> &fixture)
        {
            const auto &core = wrapperOf<W>(self).ext();
            const Class &cls = core.getClass();
            // Each change to prefix state is preceded by onUpdated. The cache is keyed by address,
            // so only cached classes touch it.
            if (!cls.isNoCache()) {
                fixture->onUpdated();
                fixture->getLangCache().add(core.getAddress(), self);
            }
            if (cls.hasDefaultTags()) {
                // Default tags need the prefix's TagIndex resource. Without one, no tags are
                // added. One subject is shared by the tag of the class and the tag of each base.
                auto *index = fixture->getResources().trySelect<object_model::TagIndex>();
                if (index) {
                    fixture->onUpdated();
                    auto subject = std::make_shared<MemoTagSubject<W>>(self);
                    for (Class *c = core.getClassPtr().get(); c; c = c->getBaseClassPtr()) {
                        index->addTag(subject, c->getAddress(), true);
                    }
                }
            }
        }

        // Runs the user's __init__ on a pending instance and makes its stored object.
        // A singleton adopted after vorlen.BadPrefixError may come back in `adopted`
        // (a new reference) instead of being loaded into this instance.
        template <typename W> int tryMemoInit(PyObject *self, PyObject *args, PyObject *kwargs, PyObject **adopted)
        {
            auto &wrapper = wrapperOf<W>(self);
            // Already has an instance: tp_new returned a stored singleton, or a singleton's
            // `__init__` already ran in tp_new. Python's second call to tp_init then does nothing.
            if (wrapper.ext().hasInstance()) {
                return 0;
            }
            // The memo type's base is the user class, so its tp_init runs the user's `__init__` on
            // the pending instance.
            PyTypeObject *base = Py_TYPE(self)->tp_base;
            if (base && base->tp_init) {
                if (base->tp_init(self, args, kwargs) < 0) {
                    // Marked defunct before anything else, so tag subjects made during the failed
                    // `__init__` see the instance as unusable.
                    wrapper.modifyExt().setDefunct();
                    PyObject *raised = PyErr_GetRaisedException();
                    PyObject *bad_prefix = PyTypeManager::instance().getBadPrefixError();
                    bool took = false;
                    // Only a vorlen.BadPrefixError can turn a failed `__init__` into a result. For
                    // non-singleton classes, adoptSingleton finds no stored singleton and returns
                    // false.
                    if (raised && bad_prefix && PyErr_GivenExceptionMatches(raised, bad_prefix)) {
                        try {
                            took = adoptSingleton<W>(self, raised, adopted);
                        } catch (...) {
                            // When adoption throws, the user's error is dropped. An error already
                            // set by adoptSingleton is reported; otherwise a RuntimeError is.
                            Py_DECREF(raised);
                            if (!PyErr_Occurred()) {
                                PyErr_SetString(PyExc_RuntimeError, "Unloading singleton failed");
                            }
                            return -1;
                        }
                    }
                    if (took) {
                        Py_DECREF(raised);
                        return 0;
                    }
                    // The user's exception is restored unchanged for Python to see.
                    PyErr_SetRaisedException(raised);
                    return -1;
                }
            }
            auto &core = wrapper.modifyExt();
            if (core.hasInstance()) {
                // materialized(self) in __init__ already made and registered it.
                return 0;
            }
            // The stored object is made under the prefix lock. postInit writes the staged
            // attributes, and registerCreated adds the cache entry and the default tags while the
            // lock is still held.
            swine_ptr<Fixture> fixture = core.getFixture();
            FixtureLock lock(fixture);
            core.postInit(fixture);
            registerCreated<W>(self, fixture);
            return 0;
        }

        // Gives a pending instance its stored object before its `__init__` ends, with the same
        // steps as tryMemoInit. An instance that already has one is returned as it is. The result
        // is a new reference to self.
        template <typename W> PyObject *materializeAs(PyObject *self)
        {
            auto &wrapper = wrapperOf<W>(self);
            if (!wrapper.ext().hasInstance()) {
                swine_ptr<Fixture> fixture = wrapper.ext().getFixture();
                FixtureLock lock(fixture);
                auto &core = wrapper.modifyExt();
                core.postInit(fixture);
                registerCreated<W>(self, fixture);
            }
            return Py_NewRef(self);
        }

        template <typename W> int memoInit(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            // Called as tp_init with no `adopted` slot, so a BadPrefixError singleton is loaded
            // into this instance rather than swapped in.
            return entry([&] { return tryMemoInit<W>(self, args, kwargs, nullptr); });
        }

        // The UTF-8 text of a str, null for anything else (or a str that cannot be encoded).
        const char *utf8OrNull(PyObject *name) { return PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr; }

        template <typename W> PyObject *tryGetAttr(PyObject *self, PyObject *name)
        {
            // Lookup order: private names, then the stored members (after a refresh), then
            // Python's generic lookup for anything not stored.
            const char *text = utf8OrNull(name);
            if (!text) {
                PyErr_Clear();
                PyErr_SetString(PyExc_AttributeError, "Invalid attribute name");
                return nullptr;
            }
            if (isPrivateName(text)) {
                return PyObject_GenericGetAttr(self, name);
            }
            const auto &core = wrapperOf<W>(self).ext();
            if (core.hasInstance()) {
                // An instance with an object refreshes its prefix first, so a reader sees the
                // latest committed data.
                core.getFixture()->tryRefreshOnAccess();
            } else if (!core.isExpired() &&
                       object_model::ObjectInitializerManager::instance().getInitializer(&core).isClassDeferred()) {
                // No class yet (a read-only prefix before set_prefix): nothing is staged.
                return PyObject_GenericGetAttr(self, name);
            }
            bool default_used = false;
            // A member that is missing, or one filled only by a default, falls through to normal
            // Python lookup. This keeps methods and class attributes reachable on the instance.
            PyRef value(core.get(text, &default_used));
            if (!value || default_used) {
                return PyObject_GenericGetAttr(self, name);
            }
            return value.release();
        }

        template <typename W> PyObject *memoGetAttr(PyObject *self, PyObject *name)
        {
            return entry([&] { return tryGetAttr<W>(self, name); });
        }

        // A pending memo value gets its stored object before it is referenced.
        void materializeValue(PyObject *value)
        {
            // A pending mutable memo assigned as a value gets its stored object first, because the
            // reference to it is written as an address. Immutable memos and values that already
            // have an object are left alone.
            if (!value || !PyMemo_Check(value) || isImmutableMemo(value)) {
                return;
            }
            auto &target = wrapperOf<MemoObject>(value);
            if (target.ext().hasInstance()) {
                return;
            }
            auto &core = target.modifyExt();
            swine_ptr<Fixture> own = core.getFixture();
            // Locks the value's own prefix, which may differ from the prefix of the object it is
            // assigned to.
            FixtureLock lock(own);
            core.postInit(own);
            registerCreated<MemoObject>(value, own);
        }

        int setAttrFailed(const char *text)
        {
            PyErr_SetString(PyExc_AttributeError, text);
            return -1;
        }

        // The failures of an assignment reach Python as AttributeError with the full text.
        // The name of a set or delete, or null with TypeError set.
        const char *setAttrName(PyObject *name)
        {
            const char *text = utf8OrNull(name);
            if (!text && !PyErr_Occurred()) {
                PyErr_SetString(PyExc_TypeError, "attribute name must be string");
            }
            return text;
        }

        // The API lock is held for the whole assignment. A C++ failure becomes AttributeError
        // carrying the exception's text, unless a Python error is already set, in which case that
        // error is kept.
        template <typename Body> int guardedSet(Body &&body)
        {
            auto api = PyToolkit::lockApi();
            try {
                return body();
            } catch (const std::exception &e) {
                if (PyErr_Occurred()) {
                    return -1;
                }
                return setAttrFailed(e.what());
            } catch (...) {
                return setAttrFailed("Unknown exception");
            }
        }

        int memoSetAttr(PyObject *self, PyObject *name, PyObject *value)
        {
            return guardedSet([&]() -> int {
                const char *text = setAttrName(name);
                if (!text) {
                    return -1;
                }
                // Private names are stored on the Python object by the generic setter and never
                // reach the core.
                if (isPrivateName(text)) {
                    return PyObject_GenericSetAttr(self, name, value);
                }
                auto &wrapper = wrapperOf<MemoObject>(self);
                if (value) {
                    // A null value means deletion. Only an assigned value can need its own stored
                    // object made.
                    materializeValue(value);
                }
                // Read after the value got its object: an object assigning itself in
                // __init__ has just been made by that step.
                const bool existing = wrapper.ext().hasInstance();
                // Deletion is treated as the NONE type id. getTypeIdOpt gives nothing for a Python
                // type that cannot be stored, which is refused.
                std::optional<TypeId> type_id = value ? getTypeIdOpt(value) : std::optional<TypeId>(TypeId::NONE);
                if (!type_id) {
                    return setAttrFailed("Unsupported attribute type");
                }
                // With a stored object, the change is written at once under the lock. A pending
                // instance stages it for postInit instead.
                if (existing) {
                    swine_ptr<Fixture> fixture = wrapper.ext().getFixture();
                    FixtureLock lock(fixture);
                    if (value) {
                        wrapper.modifyExt().set(fixture, text, *type_id, value);
                    } else {
                        wrapper.modifyExt().remove(fixture, text);
                    }
                } else {
                    wrapper.modifyExt().setPreInit(text, *type_id, value);
                }
                return 0;
            });
        }

        int memoSetAttrImmutable(PyObject *self, PyObject *name, PyObject *value)
        {
            return guardedSet([&]() -> int {
                const char *text = setAttrName(name);
                if (!text) {
                    return -1;
                }
                auto &wrapper = wrapperOf<MemoImmutableObject>(self);
                // Once an immutable memo has its stored object, every set and delete is refused.
                // Before that, assignments are staged like those of a mutable pending instance.
                if (wrapper.ext().hasInstance()) {
                    return setAttrFailed("Cannot modify an immutable memo object");
                }
                if (value) {
                    materializeValue(value);
                }
                const TypeId type_id = value ? getTypeId(value) : TypeId::NONE;
                wrapper.modifyExt().setPreInit(text, type_id, value);
                return 0;
            });
        }

        // Address word and prefix of the stored object, or none while pending.
        std::optional<std::pair<std::uint64_t, const Fixture *>> identityOf(PyObject *object)
        {
            if (isImmutableMemo(object)) {
                const auto &core = wrapperOf<MemoImmutableObject>(object).ext();
                if (!core.hasInstance()) {
                    return std::nullopt;
                }
                return std::make_pair(std::uint64_t(core.getAddress()), core.getFixturePtr());
            }
            const auto &core = wrapperOf<MemoObject>(object).ext();
            if (!core.hasInstance()) {
                return std::nullopt;
            }
            return std::make_pair(std::uint64_t(core.getAddress()), core.getFixturePtr());
        }

        PyObject *memoRichCompare(PyObject *self, PyObject *other, int op)
        {
            return entry([&]() -> PyObject * {
                // Indexed by op, following the Py_LT to Py_GE order of the comparison constants.
                static const char *const names[] = {"__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__"};
                PyTypeObject *base = Py_TYPE(self)->tp_base;
                // A comparison defined by the user class runs first. The one of type objects and
                // this slot itself (a base that is a memo type) are excluded.
                if (base && base->tp_richcompare && base->tp_richcompare != PyType_Type.tp_richcompare &&
                    base->tp_richcompare != memoRichCompare) {
                    PyRef method(PyObject_GetAttrString(reinterpret_cast<PyObject *>(base), names[op]));
                    if (method) {
                        // The base's method is called with self and other. An error (null) or any
                        // result other than NotImplemented is returned as it is.
                        PyObject *result = PyObject_CallFunctionObjArgs(method.get(), self, other, nullptr);
                        if (result != Py_NotImplemented) {
                            return result;
                        }
                        Py_DECREF(result);
                    } else {
                        PyErr_Clear();
                    }
                }
                // Memo objects have no ordering of their own, so only == and != go on.
                if (op != Py_EQ && op != Py_NE) {
                    Py_RETURN_NOTIMPLEMENTED;
                }
                bool equal = self == other;
                // Different Python objects are equal only when both have stored objects at the
                // same address in the same prefix. A pending instance is equal only to itself.
                if (!equal && PyMemo_Check(other)) {
                    auto a = identityOf(self);
                    auto b = identityOf(other);
                    equal = a && b && *a == *b;
                }
                return PyBool_FromLong((op == Py_EQ) == equal ? 1 : 0);
            });
        }

        Py_hash_t memoHash(PyObject *self)
        {
            // The hash is the stored address, which agrees with equality: equal objects share an
            // address. A pending instance cannot be hashed. -1 is reserved for errors in CPython's
            // hash protocol, so it maps to -2.
            return entry([&]() -> Py_hash_t {
                auto identity = identityOf(self);
                if (!identity) {
                    THROWF(InputException) << "Memo object is not initialized";
                }
                Py_hash_t hash = Py_hash_t(identity->first);
                return hash == -1 ? -2 : hash;
            });
        }

        // An empty method table, holding only the sentinel entry.
        PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

        // The memo types' own dict entries that replace the user class's.
        constexpr const char *OWN_ENTRIES[] = {"__setattr__", "__delattr__"};
        // Entries of the user class that must not reach the memo type: its
        // instances have no instance dict and no weak references.
        constexpr const char *DROPPED_ENTRIES[] = {"__setattr__", "__delattr__", "__dict__", "__weakref__"};

        // Builds the memo type from a spec whose single base is the user class, with this file's
        // slots. It then strips the garbage-collector, dict and weak-reference support inherited
        // from that base, and swaps the type's dict for a copy of the user class's dict. That copy
        // drops DROPPED_ENTRIES and takes the type's own entries for OWN_ENTRIES.
        template <typename W> PyTypeObject *makeMemoType(PyTypeObject *user, const char *full_name, bool singleton,
                                                         bool immutable)
        {
            std::vector<PyType_Slot> slots;
            // Singleton types get the constructor that resolves the prefix and returns an existing
            // singleton.
            slots.push_back({Py_tp_new, reinterpret_cast<void *>(singleton ? memoNewSingleton<W> : memoNew<W>)});
            slots.push_back({Py_tp_dealloc, reinterpret_cast<void *>(MemoObject_dealloc)});
            slots.push_back({Py_tp_init, reinterpret_cast<void *>(memoInit<W>)});
            slots.push_back({Py_tp_getattro, reinterpret_cast<void *>(memoGetAttr<W>)});
            slots.push_back({Py_tp_setattro, reinterpret_cast<void *>(immutable ? memoSetAttrImmutable : memoSetAttr)});
            slots.push_back({Py_tp_methods, no_methods});
            slots.push_back({Py_tp_richcompare, reinterpret_cast<void *>(memoRichCompare)});
            slots.push_back({Py_tp_hash, reinterpret_cast<void *>(memoHash)});
            slots.push_back({0, nullptr});
            // The instance size is the wrapper's size. BASETYPE lets the memo type be subclassed.
            PyType_Spec spec{full_name, int(sizeof(W)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots.data()};
            PyRef bases(PyTuple_Pack(1, reinterpret_cast<PyObject *>(user)));
            if (!bases) {
                return nullptr;
            }
            auto *type = reinterpret_cast<PyTypeObject *>(PyType_FromSpecWithBases(&spec, bases.get()));
            if (!type) {
                return nullptr;
            }
            // The class statement's base hands down the garbage collector, the
            // managed dict and weak references: instances here have none of them.
            // No instance exists yet, so allocation and freeing change together.
            type->tp_flags &= ~(Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF |
                                Py_TPFLAGS_INLINE_VALUES);
            type->tp_traverse = nullptr;
            type->tp_clear = nullptr;
            type->tp_is_gc = nullptr;
            type->tp_alloc = PyType_GenericAlloc;
            type->tp_free = PyObject_Free;
            type->tp_dictoffset = 0;
            type->tp_weaklistoffset = 0;

            // The dict that PyType_FromSpecWithBases built. Its `__setattr__`/`__delattr__` wrap
            // this type's setattro slot and are carried into the new dict. On the error paths
            // below it is still tp_dict and is freed with the type.
            PyObject *own = type->tp_dict;
            PyRef dict(PyDict_New());
            if (!dict || PyDict_Update(dict.get(), user->tp_dict) < 0) {
                Py_DECREF(type);
                return nullptr;
            }
            for (const char *key : DROPPED_ENTRIES) {
                // A missing key is not an error here: PyDict_PopString returns 0 for it.
                if (PyDict_PopString(dict.get(), key, nullptr) < 0) {
                    Py_DECREF(type);
                    return nullptr;
                }
            }
            for (const char *key : OWN_ENTRIES) {
                PyObject *value = nullptr;
                // A missing own entry leaves `value` null, and nothing is copied for that key.
                if (PyDict_GetItemStringRef(own, key, &value) < 0 ||
                    (value && PyDict_SetItemString(dict.get(), key, value) < 0)) {
                    Py_XDECREF(value);
                    Py_DECREF(type);
                    return nullptr;
                }
                Py_XDECREF(value);
            }
            // The new dict takes over and the old one is released. From here on the type's dict
            // holds the user's methods and class attributes directly.
            type->tp_dict = dict.release();
            Py_DECREF(own);
            // The text of an instance, on the memo type only: a plain instance of
            // the user class has no object handle to describe.
            if (user->tp_str == PyType_Type.tp_str || user->tp_str == PyBaseObject_Type.tp_str) {
                type->tp_str = memoRepr<W>;
            }
            // Tells the interpreter that the dict and slots changed after creation, so cached
            // lookups on the type are dropped.
            PyType_Modified(type);
            return type;
        }

        // Only object's own layout (or a memo type's) can take the object handle
        // right after the header.
        bool hasPlainLayout(PyTypeObject *user)
        {
            // The wrapper's storage follows the object header, so the user class must add no C
            // fields. It must have the layout of a memo type it derives from, or object's plain
            // layout with no items. Example: a class with the same basicsize as its memo ancestor
            // passes; a larger one does not.
            for (PyTypeObject *t = user; t; t = t->tp_base) {
                if (isMemoType(t)) {
                    return t->tp_basicsize == user->tp_basicsize;
                }
            }
            return user->tp_basicsize == PyBaseObject_Type.tp_basicsize && user->tp_itemsize == 0;
        }

        std::vector<Migration> extractMigrations(PyObject *object)
        {
            std::vector<Migration> result;
            // None or an absent argument means no migrations. Otherwise the argument must be a
            // list of (callable, list of str) tuples. Example: [(fix, ["a", "b"])] gives one
            // Migration for variables a and b.
            if (!object || object == Py_None) {
                return result;
            }
            if (!PyList_Check(object)) {
                THROWF(InputException) << "Expected list of tuples";
            }
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
                PyObject *item = PyList_GET_ITEM(object, i);
                if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2 || !PyCallable_Check(PyTuple_GET_ITEM(item, 0)) ||
                    !PyList_Check(PyTuple_GET_ITEM(item, 1))) {
                    THROWF(InputException) << "Expected list of tuples";
                }
                PyObject *vars = PyTuple_GET_ITEM(item, 1);
                Migration migration{PyRef::borrow(PyTuple_GET_ITEM(item, 0)), {}};
                for (Py_ssize_t j = 0; j < PyList_GET_SIZE(vars); ++j) {
                    PyObject *name = PyList_GET_ITEM(vars, j);
                    const char *text = utf8OrNull(name);
                    // A non-str name, or one that cannot be encoded, clears its Python error and
                    // is reported as InputException.
                    if (!text) {
                        PyErr_Clear();
                        THROWF(InputException) << "Expected list of strings";
                    }
                    migration.vars.emplace_back(text);
                }
                result.push_back(std::move(migration));
            }
            return result;
        }

        // Options parsed by tryWrapMemoType. The text pointers borrow the buffers of the argument
        // strings. wrapPyType copies prefix, type_id and py_file into its own strings or interned
        // storage.
        struct WrapOptions
        {
            bool singleton = false;
            bool no_default_tags = false;
            bool no_cache = false;
            bool immutable = false;
            const char *prefix = nullptr;
            const char *type_id = nullptr;
            const char *py_file = nullptr;
            std::vector<std::string> init_vars;
            PyObject *dyn_prefix = nullptr;
            std::vector<Migration> migrations;
        };

        // The nearest memo type among the class and its ancestors, or null when there is none or
        // it is the memo base type. Example: for class B(A), where A is a memo type, the result is
        // A.
        PyTypeObject *memoBaseOf(PyTypeObject *user)
        {
            auto &manager = PyTypeManager::instance();
            for (PyTypeObject *t = user; t; t = t->tp_base) {
                if (manager.isMemoType(t)) {
                    return manager.isMemoBaseType(t) ? nullptr : t;
                }
            }
            return nullptr;
        }

        // Builds and registers the memo type of the user class. `module` is the
        // defining module when the caller has it already (the module under
        // construction at import), else it is taken from sys.modules.
        PyObject *wrapPyType(PyTypeObject *user, WrapOptions &&options, PyObject *module = nullptr)
        {
            // Registration order: checks, type creation, decoration stored in the manager, then
            // the module attribute, then `__fields__`.
            auto &manager = PyTypeManager::instance();
            PyRef module_ref;
            if (module) {
                module_ref = PyRef::borrow(module);
            } else {
                // The `__module__` lookup error is cleared. A missing name or module ends up in
                // the InternalException below.
                PyRef module_name(PyObject_GetAttrString(reinterpret_cast<PyObject *>(user), "__module__"));
                PyErr_Clear();
                PyObject *modules = PySys_GetObject("modules");
                PyObject *found = nullptr;
                if (module_name && modules && PyDict_Check(modules)) {
                    found = PyDict_GetItemWithError(modules, module_name.get());
                    PyErr_Clear();
                }
                if (!found || !PyModule_Check(found)) {
                    THROWF(InternalException) << "Type related module not found: " << user->tp_name;
                }
                module_ref = PyRef::borrow(found);
            }
            if (!user->tp_dict) {
                THROWF(InternalException) << "Type has no tp_dict: " << user->tp_name;
            }
            if (user->tp_itemsize != 0) {
                THROWF(InternalException) << "Variable-length types not supported: " << user->tp_name;
            }
            // Checked before any type is made, so a refused class registers nothing.
            if (!hasPlainLayout(user)) {
                THROWF(InputException) << "Type with custom instance layout not supported: " << user->tp_name;
            }
            const char *module_text = PyModule_GetName(module_ref.get());
            if (!module_text) {
                return nullptr;
            }
            // "module.Class", interned in the manager so the pointer stays valid after this call.
            // It is the spec name and also the attribute name used with PyModule_AddObject below.
            const char *full_name = manager.internString(std::string(module_text) + "." + user->tp_name);

            MemoTypeDecoration decoration;
            if (options.prefix) {
                // A declared prefix is normalized through PrefixName. Its UUID is resolved only at
                // the first construction or singleton lookup.
                decoration.info.prefix_name = PrefixName(options.prefix).raw();
            }
            PyTypeObject *type = options.immutable
                                     ? makeMemoType<MemoImmutableObject>(user, full_name, options.singleton, true)
                                     : makeMemoType<MemoObject>(user, full_name, options.singleton, false);
            if (!type) {
                return nullptr;
            }
            PyRef type_ref(reinterpret_cast<PyObject *>(type));
            if (options.type_id) {
                decoration.info.type_id = std::string(options.type_id);
            }
            decoration.info.init_vars = std::move(options.init_vars);
            // Bit 1 is no_default_tags, 2 is no_cache and 4 is immutable. Example: no_cache and
            // immutable give 2 | 4 = 6.
            decoration.info.flags = std::uint16_t((options.no_default_tags ? 1 : 0) | (options.no_cache ? 2 : 0) |
                                                  (options.immutable ? 4 : 0));
            decoration.info.singleton = options.singleton;
            decoration.info.base = memoBaseOf(user);
            decoration.module = module_ref;
            decoration.dyn_prefix = PyRef::borrow(options.dyn_prefix);
            decoration.py_file = manager.internString(options.py_file);
            if (options.py_file) {
                decoration.info.py_file = std::string(options.py_file);
            }
            decoration.migrations = std::move(options.migrations);
            // Builds the migration map, which throws on a variable claimed twice. This happens
            // before the type is registered with the manager.
            decoration.init();
            manager.addMemoType(type, options.type_id, std::move(decoration));

            // PyModule_AddObject takes this added reference on success, so type_ref still holds
            // one for the caller. On failure the extra reference is dropped here.
            Py_INCREF(type);
            if (PyModule_AddObject(module_ref.get(), full_name, reinterpret_cast<PyObject *>(type)) < 0) {
                Py_DECREF(type);
                return nullptr;
            }
            PyRef fields(ClassFields_new(type));
            // `__fields__` is written straight into the type's dict, which is why PyType_Modified
            // follows.
            if (!fields || PyDict_SetItemString(type->tp_dict, "__fields__", fields.get()) < 0) {
                PyErr_Clear();
                PyErr_SetString(PyExc_RuntimeError, "Failed to set __fields__");
                return nullptr;
            }
            PyType_Modified(type);
            return type_ref.release();
        }

        PyObject *tryWrapMemoType(PyObject *args, PyObject *kwargs)
        {
            // Keyword order matches the "O|OOOOOOOOOO" format: the class, then ten optional
            // options in this order.
            static const char *keywords[] = {"input",       "singleton",     "no_default_tags", "prefix",
                                             "id",          "py_file",       "py_init_vars",    "py_dyn_prefix",
                                             "py_migrations", "no_cache",    "immutable",       nullptr};
            PyObject *input = nullptr;
            PyObject *singleton = nullptr, *no_default_tags = nullptr, *prefix = nullptr, *type_id = nullptr;
            PyObject *py_file = nullptr, *init_vars = nullptr, *dyn_prefix = nullptr, *migrations = nullptr;
            PyObject *no_cache = nullptr, *immutable = nullptr;
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOOOOOOO", const_cast<char **>(keywords), &input,
                                             &singleton, &no_default_tags, &prefix, &type_id, &py_file, &init_vars,
                                             &dyn_prefix, &migrations, &no_cache, &immutable)) {
                return nullptr;
            }
            WrapOptions options;
            // An absent option keeps its default (false). PyObject_IsTrue returning -1 is a Python
            // error and aborts the parse.
            auto truth = [](PyObject *value, bool &out) {
                if (!value) {
                    return true;
                }
                const int result = PyObject_IsTrue(value);
                out = result > 0;
                return result >= 0;
            };
            if (!truth(singleton, options.singleton) || !truth(no_default_tags, options.no_default_tags) ||
                !truth(no_cache, options.no_cache) || !truth(immutable, options.immutable)) {
                return nullptr;
            }
            // prefix and py_file may be None. id may not: a None id fails in PyUnicode_AsUTF8 with
            // its TypeError.
            auto text = [](PyObject *value, bool none_allowed, const char *&out) {
                if (!value || (none_allowed && value == Py_None)) {
                    return true;
                }
                out = PyUnicode_AsUTF8(value);
                return out != nullptr;
            };
            if (!text(prefix, true, options.prefix) || !text(type_id, false, options.type_id) ||
                !text(py_file, true, options.py_file)) {
                return nullptr;
            }
            if (init_vars) {
                if (!PyList_Check(init_vars)) {
                    PyErr_SetString(PyExc_TypeError, "Expected list of strings");
                    return nullptr;
                }
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(init_vars); ++i) {
                    PyObject *item = PyList_GET_ITEM(init_vars, i);
                    // Non-str items and strings that cannot be encoded are both reported as
                    // "Expected list of strings".
                    const char *name = PyUnicode_Check(item) ? PyUnicode_AsUTF8(item) : nullptr;
                    if (!name) {
                        PyErr_Clear();
                        PyErr_SetString(PyExc_TypeError, "Expected list of strings");
                        return nullptr;
                    }
                    options.init_vars.emplace_back(name);
                }
            }
            if (dyn_prefix && dyn_prefix != Py_None) {
                if (!PyCallable_Check(dyn_prefix)) {
                    PyErr_SetString(PyExc_TypeError, "Expected callable: py_dyn_prefix");
                    return nullptr;
                }
                // Kept as a borrowed pointer. wrapPyType stores it in the decoration through
                // PyRef::borrow.
                options.dyn_prefix = dyn_prefix;
            }
            // Runs before the type check, so a non-type input with bad migrations reports the
            // migrations error first.
            options.migrations = extractMigrations(migrations);
            if (!PyType_Check(input)) {
                PyErr_SetString(PyExc_TypeError, "Argument must be a type");
                return nullptr;
            }
            return wrapPyType(reinterpret_cast<PyTypeObject *>(input), std::move(options));
        }

        // `memo` with keyword options only: the decorator that receives the class.
        PyObject *memoWithOptions(PyObject *kwargs, PyObject *args)
        {
            // The function's bound self is the options dict that PyAPI_memo copied; the call's
            // args hold the class. Example: @memo(singleton=True) on class A leads to
            // tryWrapMemoType((A,), {"singleton": True}).
            return entry([&]() -> PyObject * {
                PyRef empty(PyDict_New());
                return tryWrapMemoType(args, kwargs == Py_None ? empty.get() : kwargs);
            });
        }

        // Takes positional arguments only. The options travel as the bound self, not as keywords.
        PyMethodDef memo_with_options_def = {"memo", reinterpret_cast<PyCFunction>(memoWithOptions), METH_VARARGS,
                                             "Decorate a class as a memo type with the given options"};

        // --- the core's services ---

        template <typename Visit> void visitCore(PyObject *object, Visit &&visit)
        {
            // The wrapper kind is chosen from the type, and the core is visited only while the
            // wrapper is live. Otherwise `visit` is not called, and a caller's initial value
            // (false, 0, null) is the result.
            if (isImmutableMemo(object)) {
                auto &wrapper = wrapperOf<MemoImmutableObject>(object);
                if (wrapper.isLive()) {
                    visit(*std::launder(reinterpret_cast<ObjectImmutableImpl *>(wrapper.m_storage)));
                }
            } else {
                auto &wrapper = wrapperOf<MemoObject>(object);
                if (wrapper.isLive()) {
                    visit(*std::launder(reinterpret_cast<Object *>(wrapper.m_storage)));
                }
            }
        }

        void serviceIncMemoRef(PyObject *object)
        {
            // Objects that are not memo types, and wrappers without a live core, are skipped in
            // silence.
            if (object && isMemoType(Py_TYPE(object))) {
                visitCore(object, [](auto &core) { core.incMemoRef(); });
            }
        }

        void serviceDecMemoRef(PyObject *object)
        {
            if (object && isMemoType(Py_TYPE(object))) {
                visitCore(object, [](auto &core) { core.decMemoRef(); });
            }
        }

        bool serviceGetMemoTypeInfo(PyTypeObject *type, MemoTypeInfo &info)
        {
            auto &manager = PyTypeManager::instance();
            if (!manager.isMemoType(type)) {
                return false;
            }
            const MemoTypeDecoration &decoration = manager.getMemoTypeDecoration(type);
            info = decoration.info;
            // Whether the type is a singleton is read from its tp_new slot rather than from the
            // stored decoration.
            info.singleton = isSingletonType(type);
            return true;
        }

        PyTypeObject *serviceFindMemoType(const char *key) { return PyTypeManager::instance().findMemoType(key); }

        Object *serviceGetMemoObject(PyObject *object)
        {
            // The mutable core only. Immutable memos, other objects and wrappers without a live
            // core give null.
            if (!object || !PyMemo_Check(object) || isImmutableMemo(object)) {
                return nullptr;
            }
            auto &wrapper = wrapperOf<MemoObject>(object);
            return wrapper.isLive() ? &wrapper.modifyExt() : nullptr;
        }

        ObjectImmutableImpl *serviceGetImmutableMemoObject(PyObject *object)
        {
            if (!object || !PyMemo_Check(object) || !isImmutableMemo(object)) {
                return nullptr;
            }
            auto &wrapper = wrapperOf<MemoImmutableObject>(object);
            return wrapper.isLive() ? &wrapper.modifyExt() : nullptr;
        }

        PyObject *serviceGetWeakProxyTarget(PyObject *object)
        {
            return object && WeakProxy_Check(object) ? WeakProxy_get(object) : nullptr;
        }

        // Instance id 0 matches any instance at the address. Example: the cache holds instance 5
        // at address A; a query for (A, 0) or (A, 5) is true at once, while (A, 7) goes on to the
        // stored record check.
        bool serviceIsExistingObject(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                     std::uint16_t instance_id)
        {
            if (PyObject *live = fixture->getLangCache().get(address)) {
                decMemoRef(live);
                bool alive = false;
                if (PyMemo_Check(live)) {
                    visitCore(live, [&](auto &core) {
                        alive = core.hasInstance() &&
                                (instance_id == 0 || core.getUniqueAddress().getInstanceId() == instance_id);
                    });
                }
                // Releases the Python reference returned by the lookup, after decMemoRef removed
                // the memo reference.
                Py_DECREF(live);
                if (alive) {
                    return true;
                }
            }
            // No matching cached object: existence is decided by whether a stem of either kind
            // loads at the address.
            return !Object::tryUnloadStem(fixture, address, instance_id).isNull() ||
                   !ObjectImmutableImpl::tryUnloadStem(fixture, address, instance_id).isNull();
        }

        bool serviceIsLiveObject(const swine_ptr<Fixture> &fixture, std::uint64_t address, std::uint16_t instance_id)
        {
            // Pending tag changes for this instance are flushed first, so the reference counts
            // read below include them.
            if (instance_id != 0 &&
                object_model::TagIndex::hasPendingOps(fixture, UniqueAddress(address, instance_id))) {
                // Tags given in this transaction hold the instance until they are
                // applied: apply them, so that the header counts them and only
                // holders outside the store remain.
                FixtureLock lock(fixture);
                fixture->onUpdated();
                fixture->flush();
            }
            if (PyObject *live = fixture->getLangCache().get(address)) {
                decMemoRef(live);
                // Takes over the lookup's Python reference, which the -1 below accounts for.
                // Example: refcount 3 with 2 memo references gives 3 - 1 - 2 = 0, so liveness
                // rests on the stored references alone.
                PyRef held(live);
                if (!PyMemo_Check(live)) {
                    return false;
                }
                bool alive = false;
                visitCore(live, [&](auto &core) {
                    if (!core.hasInstance() ||
                        (instance_id != 0 && core.getUniqueAddress().getInstanceId() != instance_id)) {
                        return;
                    }
                    // Held by Python beyond this lookup and the store's own holds
                    // (the language cache among them, counted as memo references).
                    const bool held_elsewhere = std::int64_t(Py_REFCNT(live)) - 1 - std::int64_t(core.getMemoRefs()) > 0;
                    alive = held_elsewhere || core.hasRefs();
                });
                return alive;
            }
            // No cached object: the stored references of the stem decide, the mutable kind tried
            // first.
            if (auto stem = Object::tryUnloadStem(fixture, address, instance_id); !stem.isNull()) {
                return stem->hasRefs();
            }
            auto stem = ObjectImmutableImpl::tryUnloadStem(fixture, address, instance_id);
            return !stem.isNull() && stem->hasRefs();
        }

        PyObject *serviceMakeExpiredRef(const swine_ptr<Fixture> &, std::uint64_t, std::uint64_t prefix_uuid,
                                        std::uint64_t unique_address)
        {
            // Only the prefix UUID and the unique address are kept. The fixture and the second
            // argument are not used.
            return MemoExpiredRef_new(prefix_uuid, unique_address);
        }

        PyObject *serviceGetBadPrefixError() { return PyTypeManager::instance().getBadPrefixError(); }

        // The type an object of the class is loaded as: its bound memo type, else
        // the memo base type.
        PyTypeObject *langTypeOf(ClassFactory &factory, ClassFactory::TypedClass &typed)
        {
            // The bound Python type comes first, then the language type the factory has registered
            // for the class, and last the memo base type.
            if (typed.second) {
                return typed.second;
            }
            if (PyTypeObject *type = factory.getLangType(*typed.first)) {
                return type;
            }
            return reinterpret_cast<PyTypeObject *>(PyTypeManager::instance().getMemoBaseType());
        }

        template <typename W> PyObject *loadInto(PyTypeObject *type, const swine_ptr<Fixture> &fixture,
                                                 typename CoreT<W>::Handle &&stem, std::shared_ptr<Class> cls)
        {
            // Same build-then-undo pattern as newPendingIn, with a stem handle of a stored object
            // in place of a class.
            PyObject *self = type->tp_alloc(type, 0);
            if (!self) {
                return nullptr;
            }
            auto &wrapper = wrapperOf<W>(self);
            wrapper.m_live = 0;
            try {
                wrapper.makeNew(fixture, std::move(stem), std::move(cls));
            } catch (...) {
                Py_DECREF(self);
                throw;
            }
            return self;
        }
    }

    void MemoTypeDecoration::init()
    {
        // Maps each variable to the index of the one migration that restores it. Example: [(f,
        // ["a"]), (g, ["a", "b"])] throws for "a".
        migration_map.clear();
        for (std::size_t i = 0; i < migrations.size(); ++i) {
            for (const std::string &name : migrations[i].vars) {
                if (!migration_map.emplace(name, i).second) {
                    THROWF(InternalException) << "Duplicate migration for variable: " << name;
                }
            }
        }
    }

    void MemoTypeDecoration::forEachMigration(const std::unordered_set<std::string> &present,
                                              const std::function<bool(const Migration &)> &callback) const
    {
        // Walks init_vars in declared order and skips variables already stored or without a
        // migration. A migration covering two missing variables is passed twice, and callers must
        // skip the repeats. A false return from the callback stops the walk.
        for (const std::string &name : info.init_vars) {
            if (present.count(name)) {
                continue;
            }
            auto it = migration_map.find(name);
            if (it == migration_map.end()) {
                continue;
            }
            if (!callback(migrations[it->second])) {
                return;
            }
        }
    }

    void MemoObject_dealloc(PyObject *self)
    {
        // After interpreter finalization nothing is freed.
        if (!Py_IsInitialized()) {
            return;
        }
        auto api = PyToolkit::lockApi();
        PyTypeObject *type = Py_TYPE(self);
        try {
            // Errors while releasing the core are swallowed, so tp_free still runs.
            if (isImmutableMemo(self)) {
                wrapperOf<MemoImmutableObject>(self).destroy();
            } else {
                wrapperOf<MemoObject>(self).destroy();
            }
        } catch (...) {
            // A handle that cannot be released cleanly still frees its instance.
        }
        type->tp_free(self);
        // Instances of heap types hold a reference to their type, which is dropped after the
        // memory is freed.
        Py_DECREF(type);
    }

    // A type counts as a memo type exactly when its tp_dealloc is MemoObject_dealloc, which
    // makeMemoType installs.
    bool isMemoType(PyTypeObject *type) { return type && type->tp_dealloc == MemoObject_dealloc; }

    bool PyMemo_Check(PyObject *object) { return object && isMemoType(Py_TYPE(object)); }

    bool isImmutableMemo(PyObject *object) { return isImmutableMemoType(Py_TYPE(object)); }

    bool isImmutableMemoType(PyTypeObject *type)
    {
        // Walks up the bases. The first memo setattro found decides the kind; a type with neither
        // counts as mutable.
        for (PyTypeObject *t = type; t; t = t->tp_base) {
            if (t->tp_setattro == memoSetAttrImmutable) {
                return true;
            }
            if (t->tp_setattro == memoSetAttr) {
                return false;
            }
        }
        return false;
    }

    bool isSingletonType(PyTypeObject *type)
    {
        // Singleton types are recognized by the constructor makeMemoType installed.
        return type && (type->tp_new == memoNewSingleton<MemoObject> ||
                        type->tp_new == memoNewSingleton<MemoImmutableObject>);
    }

    namespace
    {
        // The Python type an object of the class loads as, which must be a memo
        // type of the record's kind.
        template <typename W> PyRef loadTypeOf(ClassFactory &factory, ClassFactory::TypedClass &typed)
        {
            // The Python type a stored record loads as, checked three ways. The class flag must
            // match the wrapper kind. An immutable class must have an immutable type; the mutable
            // memo base type does not qualify. The type must be a memo type of the same kind.
            constexpr bool immutable = std::is_same_v<W, MemoImmutableObject>;
            PyRef type_ref(reinterpret_cast<PyObject *>(langTypeOf(factory, typed)));
            auto *type = reinterpret_cast<PyTypeObject *>(type_ref.get());
            if (isImmutableClass(*typed.first) != immutable) {
                THROWF(InternalException) << "bad data";
            }
            if (immutable && !isImmutableMemoType(type)) {
                // The memo base type is mutable: an immutable object needs its own type.
                THROWF(InputException) << "Memo type of immutable object not found: " << typed.first->getName();
            }
            if (!isMemoType(type) || isImmutableMemoType(type) != immutable) {
                THROWF(InputException) << "Object type mismatch";
            }
            return type_ref;
        }

        template <typename W>
        PyObject *loadStored(const swine_ptr<Fixture> &fixture, AddressType address, typename CoreT<W>::Handle &&stem,
                             std::uint16_t access_options)
        {
            ClassFactory &factory = factoryOf(fixture);
            ClassFactory::TypedClass typed = factory.getTypeByClassRef(stem->getClassRef());
            PyRef type_ref = loadTypeOf<W>(factory, typed);
            auto *type = reinterpret_cast<PyTypeObject *>(type_ref.get());
            // The load skips the language cache when the caller asked for no_cache or the class is
            // marked no-cache.
            const bool no_cache = (access_options & NO_CACHE) != 0 || typed.first->isNoCache();
            PyObject *self = loadInto<W>(type, fixture, std::move(stem), typed.first);
            if (self && !no_cache) {
                // Entered in the cache only after a successful load.
                fixture->getLangCache().add(address, self);
            }
            return self;
        }
    }

    namespace
    {
        // Whether a memo object of either kind with this instance id is stored at the address.
        bool storedAt(const swine_ptr<Fixture> &fixture, AddressType address, std::uint16_t instance_id)
        {
            return !Object::tryUnloadStem(fixture, address, instance_id).isNull() ||
                   !ObjectImmutableImpl::tryUnloadStem(fixture, address, instance_id).isNull();
        }
    }

    PyObject *unloadMemoObject(const swine_ptr<Fixture> &fixture, std::uint64_t unique_address,
                               std::uint16_t access_options)
    {
        // Splits the unique address into the record address and the instance id used to tell
        // successive objects at one address apart.
        const UniqueAddress ua = UniqueAddress::fromValue(unique_address);
        const AddressType address = ua.getAddress();
        const std::uint16_t instance_id = ua.getInstanceId();
        if ((access_options & NO_CACHE) == 0) {
            // With caching allowed, a cached object whose instance matches is returned as is
            // (instance id 0 matches any object that has an instance).
            if (PyObject *live = fixture->getLangCache().get(address)) {
                decMemoRef(live);
                bool matches = false;
                if (PyMemo_Check(live)) {
                    visitCore(live, [&](auto &core) {
                        matches = core.hasInstance() &&
                                  (instance_id == 0 || core.getUniqueAddress().getInstanceId() == instance_id);
                    });
                }
                if (matches) {
                    return live;
                }
                Py_DECREF(live);
                // The cache may keep the object that was here before another process
                // deleted it and put a new one at its address (a reader refreshed
                // since): the stored object is the one asked for, and the entry goes.
                if (instance_id == 0 || !storedAt(fixture, address, instance_id)) {
                    // Example: the cache holds instance 5 and the reference names instance 7. If
                    // instance 7 is stored, the stale entry is erased and 7 is loaded; otherwise
                    // this error is raised. An instance id of 0 with a non-matching cached object
                    // is always this error.
                    THROWF(InputException) << "Invalid UUID or object has been deleted";
                }
                fixture->getLangCache().erase(address);
            }
        }
        Object::AccessFlags access;
        access.set(AccessOptions::no_cache, (access_options & NO_CACHE) != 0);
        // A stored reference keeps only the address: the record tells its kind.
        if (auto stem = Object::tryUnloadStem(fixture, address, instance_id, access); !stem.isNull()) {
            return loadStored<MemoObject>(fixture, address, std::move(stem), access_options);
        }
        return loadStored<MemoImmutableObject>(
            fixture, address, ObjectImmutableImpl::unloadStem(fixture, address, instance_id, access), access_options);
    }

    PyObject *tryMemoObject_open_singleton(PyTypeObject *type, const swine_ptr<Fixture> &fixture)
    {
        // Returns a new reference, or null. Null without a Python error means no singleton of this
        // type is stored in the prefix.
        std::shared_ptr<Class> cls = factoryOf(fixture).tryGetExistingType(type);
        if (!cls || !cls->isExistingSingleton()) {
            return nullptr;
        }
        const AddressType address = cls->getSingletonAddress();
        if (!cls->isNoCache()) {
            if (PyObject *live = fixture->getLangCache().get(address)) {
                decMemoRef(live);
                return live;
            }
        }
        // Checked after the cache lookup, so a cached singleton is returned without this check.
        if (isImmutableMemoType(type) != isImmutableClass(*cls)) {
            THROWF(InputException) << "Object type mismatch";
        }
        PyObject *self = type->tp_alloc(type, 0);
        if (!self) {
            return nullptr;
        }
        const auto open = [&](auto &wrapper) {
            wrapper.m_live = 0;
            try {
                // Opens the stored singleton at its address. On a throw the new object is dropped
                // before rethrowing.
                wrapper.makeNew(fixture, address, cls);
            } catch (...) {
                Py_DECREF(self);
                throw;
            }
        };
        if (isImmutableClass(*cls)) {
            open(wrapperOf<MemoImmutableObject>(self));
        } else {
            open(wrapperOf<MemoObject>(self));
        }
        const MemoTypeDecoration &decoration = PyTypeManager::instance().getMemoTypeDecoration(type);
        // Stored singletons missing some init_vars get them from migrations. Each migration
        // callable runs at most once, with the instance as its only argument. Example: init_vars
        // [a, b, c], stored {a}, a migration f for [b, c]: f is called once.
        if (decoration.hasMigrations()) {
            std::unordered_set<std::string> present;
            visitCore(self, [&](auto &core) { present = core.getMemberNames(); });
            std::unordered_set<const Migration *> done;
            bool failed = false;
            decoration.forEachMigration(present, [&](const Migration &migration) {
                if (!done.insert(&migration).second) {
                    return true;
                }
                // The argument tuple (self,), despite its name.
                PyRef empty_args(PyTuple_Pack(1, self));
                PyRef empty_kwargs(PyDict_New());
                PyRef result(empty_args ? PyObject_Call(migration.callable.get(), empty_args.get(), empty_kwargs.get())
                                        : nullptr);
                failed = !result;
                return !failed;
            });
            // A failed migration drops the instance and keeps the Python error from the callable.
            if (failed) {
                Py_DECREF(self);
                return nullptr;
            }
        }
        // Cached only after migrations succeed, so a failed migration leaves no cache entry.
        if (!cls->isNoCache()) {
            fixture->getLangCache().add(address, self);
        }
        return self;
    }

    void initMemoTypes(PyObject *module)
    {
        // Each prefix gets its tag index from the object-model initializer itself.

        ModuleServices services = moduleServices();
        // Installs the callbacks through which the core counts memo references, reads type info,
        // loads, checks and expires objects.
        services.incMemoRef = serviceIncMemoRef;
        services.decMemoRef = serviceDecMemoRef;
        services.getMemoTypeInfo = serviceGetMemoTypeInfo;
        services.findMemoType = serviceFindMemoType;
        services.getMemoObject = serviceGetMemoObject;
        services.getImmutableMemoObject = serviceGetImmutableMemoObject;
        services.getWeakProxyTarget = serviceGetWeakProxyTarget;
        services.unloadObject = unloadMemoObject;
        services.isExistingObject = serviceIsExistingObject;
        services.isLiveObject = serviceIsLiveObject;
        services.makeExpiredRef = serviceMakeExpiredRef;
        services.getBadPrefixError = serviceGetBadPrefixError;
        installModuleServices(services);

        // The memo base type: objects whose own type is not bound in this process
        // load as it.
        PyRef namespace_dict(Py_BuildValue("{s:s}", "__module__", "vorlen"));
        // Calls type("MemoBase", (), {"__module__": "vorlen"}). The "s()O" format builds that
        // name, the empty bases tuple and the namespace.
        PyRef user(namespace_dict ? PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s()O",
                                                          "MemoBase", namespace_dict.get())
                                  : nullptr);
        if (!user) {
            THROWF(InternalException) << "Unable to create the memo base type";
        }
        WrapOptions options;
        options.type_id = PyTypeManager::MEMO_BASE_TYPE_ID;
        // The module under construction is passed in, since it is not yet reachable through
        // sys.modules for wrapPyType's own lookup.
        PyRef base(wrapPyType(reinterpret_cast<PyTypeObject *>(user.get()), std::move(options), module));
        if (!base) {
            PyErr_Clear();
            THROWF(InternalException) << "Unable to create the memo base type";
        }
        // Added as "MemoBase" in addition to the attribute wrapPyType added under the full name.
        if (PyModule_AddObjectRef(module, "MemoBase", base.get()) < 0) {
            PyErr_Clear();
            THROWF(InternalException) << "Unable to create the memo base type";
        }
    }

    // --- module functions ---

    PyObject *PyAPI_wrapMemoType(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return entry([&] { return tryWrapMemoType(args, kwargs); });
    }

    PyObject *PyAPI_memo(PyObject *, PyObject *args, PyObject *kwargs)
    {
        // @memo on a class wraps it directly. @memo(), @memo(None) and @memo(**options) return a
        // decorator bound to a copy of the keyword options.
        const Py_ssize_t count = args ? PyTuple_GET_SIZE(args) : 0;
        if (count == 1 && PyType_Check(PyTuple_GET_ITEM(args, 0))) {
            return PyAPI_wrapMemoType(nullptr, args, kwargs);
        }
        // More than one positional argument, or a single one that is neither a type nor None, is
        // refused.
        if (count > 1 || (count == 1 && PyTuple_GET_ITEM(args, 0) != Py_None)) {
            PyErr_SetString(PyExc_TypeError, "Argument must be a type");
            return nullptr;
        }
        // A copy, so the bound options do not share the caller's keyword dict.
        PyRef options(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
        if (!options) {
            return nullptr;
        }
        return PyCFunction_New(&memo_with_options_def, options.get());
    }

    PyObject *PyAPI_isMemo(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "is_memo requires 1 argument");
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            PyObject *object = args[0];
            // True for a memo instance and for a memo type itself.
            const bool memo = PyMemo_Check(object) ||
                              (PyType_Check(object) && isMemoType(reinterpret_cast<PyTypeObject *>(object)));
            return Py_NewRef(memo ? Py_True : Py_False);
        });
    }

    namespace
    {
        // Deletes the stored object of a memo instance of either kind.
        template <typename W> void dropMemo(PyObject *object)
        {
            auto &wrapper = wrapperOf<W>(object);
            const auto &core = wrapper.ext();
            // A pending instance has nothing stored, and deleting it does nothing.
            if (!core.hasInstance()) {
                return;
            }
            swine_ptr<Fixture> fixture = core.getFixture();
            // Read before the core is destroyed, since the cache entry is erased afterwards.
            const bool no_cache = core.getNoCacheFlag()[AccessOptions::no_cache];
            const AddressType address = core.getAddress();
            // A singleton is dropped through its class record, with no reference check.
            if (core.getClass().isSingleton()) {
                FixtureLock lock(fixture);
                wrapper.modifyExt().dropSingleton();
                if (!no_cache) {
                    fixture->getLangCache().erase(address);
                }
                return;
            }
            // Buffered index and tag changes of this transaction add and take away
            // references: the test counts them applied.
            const bool indexes = fixture->getAccessType() == AccessType::read_write && !fixture->getPending().empty();
            const bool tags = object_model::TagIndex::hasPendingOps(fixture, core.getUniqueAddress());
            if (indexes || tags) {
                FixtureLock lock(fixture);
                fixture->onUpdated();
                if (GC0 *gc0 = indexes ? fixture->getGC0() : nullptr) {
                    gc0->flushAllOf(fixture->getPending());
                }
                if (tags) {
                    fixture->flush();
                }
            }
            if (core.hasRefs()) {
                const auto [tag_refs, object_refs] = core->header().getRefs();
                const std::uint64_t defaults = core->getDefaultTagCount();
                // Default tags are left out of the count shown. Example: 3 tag references with 2
                // default tags report 1 own tag; fewer references than defaults report 0.
                const std::uint64_t own_tags = tag_refs > defaults ? tag_refs - defaults : 0;
                THROWF(InputException) << "Cannot delete a memo object with references: held by " << object_refs
                                       << " reference(s) of objects, collections or indexes and " << own_tags
                                       << " tag(s)";
            }
            FixtureLock lock(fixture);
            auto &target = wrapper.modifyExt();
            target.destroy();
            // Marked expired after the destroy, so later attribute access on the Python object
            // sees an expired core.
            target.setExpired();
            if (!no_cache) {
                fixture->getLangCache().erase(address);
            }
        }
    }

    PyObject *PyAPI_delete(PyObject *, PyObject *args)
    {
        PyObject *object = nullptr;
        if (!parseOneObject(args, object)) {
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            getTypeId(object);
            // Non-memo objects are accepted and left unchanged.
            if (!PyMemo_Check(object)) {
                Py_RETURN_NONE;
            }
            if (isImmutableMemo(object)) {
                dropMemo<MemoImmutableObject>(object);
            } else {
                dropMemo<MemoObject>(object);
            }
            Py_RETURN_NONE;
        });
    }

    namespace
    {
        bool getFetchArgs(PyObject *args, PyObject *kwargs, PyObject *&identifier, PyObject *&expected,
                          const char *&prefix)
        {
            static const char *keywords[] = {"identifier", "expected_type", "prefix", nullptr};
            // "O|Os" gives identifier, an optional expected type and an optional str prefix.
            // Arguments given as (Type, "id") are swapped into (identifier, expected). Example:
            // fetch(MyType, "ABC") gives identifier "ABC" and expected MyType. An expected of None
            // is treated as absent.
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|Os", const_cast<char **>(keywords), &identifier,
                                             &expected, &prefix)) {
                return false;
            }
            if (expected && PyType_Check(identifier) && PyUnicode_Check(expected)) {
                std::swap(identifier, expected);
            }
            if (expected && expected != Py_None && !PyType_Check(expected)) {
                PyErr_SetString(PyExc_TypeError, "Invalid argument type: type");
                return false;
            }
            if (expected == Py_None) {
                expected = nullptr;
            }
            return true;
        }

        vln::StorageClass storageClassOf(PyTypeObject *type)
        {
            // Memo types are stored as object references. Other types use the mapper's storage
            // class for their type id.
            if (isMemoType(type)) {
                return vln::StorageClass::OBJECT_REF;
            }
            return vln::StorageClassMapper::instance().getPreStorageClass(getTypeId(type), false);
        }

        PyObject *fetchObject(const swine_ptr<Fixture> &fixture, const object_model::ObjectId &id, PyObject *expected)
        {
            auto *expected_type = reinterpret_cast<PyTypeObject *>(expected);
            // The id's storage class must match the expected type's.
            if (expected && storageClassOf(expected_type) != id.m_storage_class) {
                THROWF(InputException) << "Object ID type mismatch";
            }
            if (id.m_storage_class == vln::StorageClass::VLN_CLASS) {
                // A class id names the class record at the address without its low 14 instance
                // bits. The bound Python type returned with it is not needed and is released.
                auto typed = factoryOf(fixture).getTypeByPtr(AddressType(id.m_address >> 14));
                Py_XDECREF(typed.second);
                return ClassObject_new(std::move(typed.first));
            }
            if (id.m_storage_class != vln::StorageClass::OBJECT_REF) {
                THROWF(InputException) << "Invalid object ID";
            }
            auto &manager = PyTypeManager::instance();
            // Without an expected type, or with the memo base type, any memo object is returned.
            if (!expected || manager.isMemoBaseType(expected_type)) {
                return unloadMemoObject(fixture, id.m_address, 0);
            }
            std::shared_ptr<Class> cls = factoryOf(fixture).getExistingType(expected_type);
            PyObject *object = unloadMemoObject(fixture, id.m_address, cls->isNoCache() ? NO_CACHE : 0);
            bool same = false;
            // The loaded object's class must be the expected type's class in this prefix: the same
            // record or an equal one.
            visitCore(object, [&](auto &core) { same = core.getClassPtr().get() == cls.get() || core.getClass() == *cls; });
            if (!same) {
                Py_DECREF(object);
                THROWF(InputException) << "Object type mismatch";
            }
            return object;
        }

        swine_ptr<Fixture> singletonPrefix(Snapshot &ws, PyTypeObject *type, const char *prefix, bool create)
        {
            if (prefix) {
                const PrefixName name(prefix);
                // A lookup names a prefix; it never makes its data file.
                if (!create && !ws.exists(name)) {
                    THROWF(InputException) << "Prefix: " << name.raw() << " not found";
                }
                return ws.getFixture(name, ws.getAccessType());
            }
            MemoTypeDecoration &decoration = PyTypeManager::instance().getMemoTypeDecoration(type);
            if (decoration.info.prefix_name && decoration.info.fixture_uuid == 0) {
                const PrefixName name(*decoration.info.prefix_name);
                if (!create && !ws.exists(name)) {
                    THROWF(InputException) << "Prefix: " << name.raw() << " not found";
                }
                decoration.info.fixture_uuid = ws.getFixture(name, ws.getAccessType())->getUUID();
            }
            return ws.getFixture(decoration.info.fixture_uuid, ws.getAccessType());
        }

        PyObject *fetchSingletonObject(Snapshot &ws, PyTypeObject *type, const char *prefix)
        {
            if (!PyTypeManager::instance().isMemoType(type)) {
                THROWF(InternalException) << "Memo type expected for: " << type->tp_name;
            }
            // Errors follow the order of the checks: not a memo type, not a singleton class, no
            // singleton stored.
            swine_ptr<Fixture> fixture = singletonPrefix(ws, type, prefix, false);
            std::shared_ptr<Class> cls = factoryOf(fixture).getExistingType(type);
            if (!cls->isSingleton()) {
                THROWF(InputException) << "Not a vorlen singleton type";
            }
            if (!cls->isExistingSingleton()) {
                THROWF(InputException) << "Singleton instance does not exist";
            }
            PyObject *object = tryMemoObject_open_singleton(type, fixture);
            if (!object && !PyErr_Occurred()) {
                THROWF(InputException) << "Singleton instance does not exist";
            }
            return object;
        }

        PyObject *tryFetch(Snapshot &ws, PyObject *identifier, PyObject *expected, const char *prefix)
        {
            // A str is an ObjectId in base32. A type asks for its singleton. Anything else is
            // refused.
            if (PyUnicode_Check(identifier)) {
                const char *text = PyUnicode_AsUTF8(identifier);
                if (!text) {
                    return nullptr;
                }
                const object_model::ObjectId id = object_model::ObjectId::fromBase32(text);
                swine_ptr<Fixture> fixture = ws.getFixture(id.m_uuid);
                // Refreshed before reading, so an id committed by another process is visible.
                fixture->tryRefreshOnAccess();
                return fetchObject(fixture, id, expected);
            }
            if (PyType_Check(identifier)) {
                // The type must subclass the expected type. An error from PyObject_IsSubclass is
                // cleared and reported as this mismatch.
                if (expected && PyObject_IsSubclass(identifier, expected) != 1) {
                    PyErr_Clear();
                    THROWF(InputException) << "Type mismatch";
                }
                return fetchSingletonObject(ws, reinterpret_cast<PyTypeObject *>(identifier), prefix);
            }
            THROWF(InputException) << "Invalid argument type";            return nullptr;
        }

        bool tryExists(Snapshot &ws, PyObject *identifier, PyObject *expected, const char *prefix)
        {
            if (PyUnicode_Check(identifier)) {
                const char *text = PyUnicode_AsUTF8(identifier);
                if (!text) {
                    throw std::runtime_error("Invalid identifier");
                }
                const object_model::ObjectId id = object_model::ObjectId::tryParseBase32(text);
                if (id.isInvalid()) {
                    return false;
                }
                swine_ptr<Fixture> fixture = ws.getFixture(id.m_uuid);
                fixture->tryRefreshOnAccess();
                auto *expected_type = reinterpret_cast<PyTypeObject *>(expected);
                if (expected && storageClassOf(expected_type) != id.m_storage_class) {
                    return false;
                }
                if (id.m_storage_class == vln::StorageClass::VLN_CLASS) {
                    // What fetch returns as a Class exists.
                    auto typed = factoryOf(fixture).tryGetTypeByPtr(AddressType(id.m_address >> 14));
                    if (typed) {
                        Py_XDECREF(typed->second);
                    }
                    return typed.has_value();
                }
                if (id.m_storage_class != vln::StorageClass::OBJECT_REF) {
                    return false;
                }
                const UniqueAddress ua = UniqueAddress::fromValue(id.m_address);
                // Existence is checked first, so only an existing object is loaded for the class
                // comparison below.
                if (!serviceIsExistingObject(fixture, ua.getAddress(), ua.getInstanceId())) {
                    return false;
                }
                if (!expected || PyTypeManager::instance().isMemoBaseType(expected_type)) {
                    return true;
                }
                std::shared_ptr<Class> cls = factoryOf(fixture).tryGetExistingType(expected_type);
                if (!cls) {
                    return false;
                }
                // Loading for the comparison enters the object in the language cache unless its
                // class is no-cache.
                PyRef object(unloadMemoObject(fixture, id.m_address, cls->isNoCache() ? NO_CACHE : 0));
                bool same = false;
                visitCore(object.get(), [&](auto &core) { same = core.getClass() == *cls; });
                return same;
            }
            if (PyType_Check(identifier)) {
                if (expected && PyObject_IsSubclass(identifier, expected) != 1) {
                    PyErr_Clear();
                    return false;
                }
                auto *type = reinterpret_cast<PyTypeObject *>(identifier);
                if (!PyTypeManager::instance().isMemoType(type)) {
                    return false;
                }
                swine_ptr<Fixture> fixture = singletonPrefix(ws, type, prefix, false);
                std::shared_ptr<Class> cls = factoryOf(fixture).tryGetExistingType(type);
                return cls && cls->isSingleton() && cls->isExistingSingleton();
            }
            THROWF(InputException) << "Invalid argument type";            return false;
        }
    }

    // fetch and exists run against the workspace. fetchWithin and existsWithin run against a given
    // snapshot.
    PyObject *PyAPI_fetch(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return entry([&]() -> PyObject * {
            PyObject *identifier = nullptr, *expected = nullptr;
            const char *prefix = nullptr;
            if (!getFetchArgs(args, kwargs, identifier, expected, prefix)) {
                return nullptr;
            }
            return tryFetch(workspace(), identifier, expected, prefix);
        });
    }

    PyObject *PyAPI_exists(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return entry([&]() -> PyObject * {
            PyObject *identifier = nullptr, *expected = nullptr;
            const char *prefix = nullptr;
            if (!getFetchArgs(args, kwargs, identifier, expected, prefix)) {
                return nullptr;
            }
            return PyBool_FromLong(tryExists(workspace(), identifier, expected, prefix) ? 1 : 0);
        });
    }

    PyObject *fetchWithin(Snapshot &snapshot, PyObject *identifier, PyObject *expected, const char *prefix)
    {
        // Same swap and None rules as getFetchArgs, for arguments already split by the caller.
        if (expected && PyType_Check(identifier) && PyUnicode_Check(expected)) {
            std::swap(identifier, expected);
        }
        if (expected == Py_None) {
            expected = nullptr;
        }
        if (expected && !PyType_Check(expected)) {
            PyErr_SetString(PyExc_TypeError, "Invalid argument type: type");
            return nullptr;
        }
        return tryFetch(snapshot, identifier, expected, prefix);
    }

    PyObject *existsWithin(Snapshot &snapshot, PyObject *args, PyObject *kwargs)
    {
        PyObject *identifier = nullptr, *expected = nullptr;
        const char *prefix = nullptr;
        if (!getFetchArgs(args, kwargs, identifier, expected, prefix)) {
            return nullptr;
        }
        return PyBool_FromLong(tryExists(snapshot, identifier, expected, prefix) ? 1 : 0);
    }

    PyObject *PyAPI_setPrefix(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"object", "prefix", nullptr};
        PyObject *object = nullptr;
        const char *prefix = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|z", const_cast<char **>(keywords), &object, &prefix)) {
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            if (object == Py_None) {
                if (!prefix) {
                    Py_RETURN_NONE;
                }
                return PyUnicode_FromString(prefix);
            }
            if (!PyMemo_Check(object)) {
                PyErr_SetString(PyExc_TypeError, "Invalid object type");
                return nullptr;
            }
            const bool pending = [&] {
                bool result = false;
                visitCore(object, [&](auto &core) { result = !core.hasInstance(); });
                return result;
            }();
            // A singleton keeps its prefix: a pending one gets the prefix back without its core
            // being moved, and one with a stored object is refused.
            if (isSingletonType(Py_TYPE(object))) {
                if (!pending) {
                    PyErr_SetString(PyExc_TypeError, "Unable to change scope of an existing singleton instance");
                    return nullptr;
                }
                return prefix ? PyUnicode_FromString(prefix) : Py_NewRef(Py_None);
            }
            if (!prefix) {
                Py_RETURN_NONE;
            }
            // Opened read_write, and the core takes this prefix. A pending object then gets its
            // stored object made there by postInit.
            swine_ptr<Fixture> fixture = workspace().getFixture(PrefixName(prefix), AccessType::read_write);
            visitCore(object, [&](auto &core) { core.setFixture(fixture); });
            return PyUnicode_FromString(prefix);
        });
    }

    PyObject *PyAPI_compare(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"first", "second", "tags", nullptr};
        PyObject *first = nullptr, *second = nullptr, *tags = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O", const_cast<char **>(keywords), &first, &second, &tags)) {
            return nullptr;
        }
        // Both arguments must be memos of the same kind.
        if (!PyMemo_Check(first) || !PyMemo_Check(second) || isImmutableMemo(first) != isImmutableMemo(second)) {
            PyErr_SetString(PyExc_TypeError, "Invalid argument type");
            return nullptr;
        }
        // Taken here too: comparing reads both records, which an autocommit may
        // otherwise write at the same time.
        return entry([&]() -> PyObject * {
            if (first == second) {
                Py_RETURN_TRUE;
            }
            bool equal = false;
            if (isImmutableMemo(first)) {
                // Identical Python objects are equal at once. Otherwise the cores compare their
                // contents.
                equal = wrapperOf<MemoImmutableObject>(first).ext().equalTo(wrapperOf<MemoImmutableObject>(second).ext());
            } else {
                equal = wrapperOf<MemoObject>(first).ext().equalTo(wrapperOf<MemoObject>(second).ext());
            }
            return Py_NewRef(equal ? Py_True : Py_False);
        });
    }

    PyObject *PyAPI_getAddress(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "getAddress requires exactly 1 argument");
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            // A weak proxy is unwrapped to its target first.
            PyObject *object = args[0];
            if (WeakProxy_Check(object)) {
                object = WeakProxy_get(object);
            }
            if (!PyMemo_Check(object)) {
                THROWF(InputException) << "Unable to retrieve address for type: " << Py_TYPE(object)->tp_name;
            }
            std::uint64_t address = 0;
            // The address without instance bits. A wrapper without a live core keeps the initial
            // 0.
            visitCore(object, [&](auto &core) { address = core.getAddress(); });
            return PyLong_FromUnsignedLongLong(address);
        });
    }

    PyObject *PyAPI_getMemoClass(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "getMemoClass requires exactly 1 argument");
            return nullptr;
        }
        // Reads the class record, which a commit on another thread may be writing.
        return entry([&]() -> PyObject * {
            PyObject *object = args[0];
            if (!PyMemo_Check(object)) {
                PyErr_SetString(PyExc_TypeError, "Invalid argument type");
                return nullptr;
            }
            PyObject *result = nullptr;
            // The class type info of the core's class. A pending instance is refused.
            visitCore(object, [&](auto &core) {
                if (!core.hasInstance()) {
                    THROWF(InputException) << "Memo object has no instance";
                }
                result = getClassTypeInfo(core.getClass());
            });
            return result;
        });
    }

    PyObject *PyAPI_isSingleton(PyObject *, PyObject *args)
    {
        PyObject *object = nullptr;
        if (!parseOneObject(args, object)) {
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            if (!PyMemo_Check(object)) {
                PyErr_SetString(PyExc_TypeError, "Invalid argument type");
                return nullptr;
            }
            // Immutable memos are never reported as singletons.
            if (isImmutableMemo(object)) {
                Py_RETURN_FALSE;
            }
            const Object &core = wrapperOf<MemoObject>(object).ext();
            // The class record lives in the object's prefix: a closed one is refused first.
            core.getFixture();
            // True only when the class has a stored singleton and it sits at this object's
            // address. After dropSingleton the result is false.
            const bool singleton = core.hasInstance() && core.getClass().isExistingSingleton() &&
                                   core.getClass().getSingletonAddress() == core.getAddress();
            return Py_NewRef(singleton ? Py_True : Py_False);
        });
    }

    PyObject *PyAPI_findSingleton(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"type", "prefix", nullptr};
        PyObject *type_object = nullptr;
        const char *prefix = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|z", const_cast<char **>(keywords), &type_object, &prefix)) {
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            // Errors come in order: not a memo type, then a memo type that is not a singleton.
            if (!PyType_Check(type_object) || !isMemoType(reinterpret_cast<PyTypeObject *>(type_object))) {
                PyErr_SetString(PyExc_TypeError, "Invalid argument type");
                return nullptr;
            }
            auto *type = reinterpret_cast<PyTypeObject *>(type_object);
            if (!isSingletonType(type)) {
                THROWF(InputException) << "Type is not a singleton: " << type->tp_name;
            }
            Workspace &ws = workspace();
            swine_ptr<Fixture> fixture;
            if (prefix) {
                // A named prefix that exists is opened (read/write) when it is not
                // open yet; a name without a data file is refused, not created.
                const PrefixName name(prefix);
                if (!ws.exists(name)) {
                    THROWF(InputException) << "Prefix: " << name.raw() << " not found";
                }
                fixture = ws.getFixture(name, AccessType::read_write);
            } else {
                fixture = singletonPrefix(ws, type, nullptr, false);
            }
            // Refreshed first, so a singleton committed elsewhere can be found. None means none is
            // stored.
            fixture->tryRefreshOnAccess();
            PyObject *found = tryMemoObject_open_singleton(type, fixture);
            if (!found && !PyErr_Occurred()) {
                Py_RETURN_NONE;
            }
            return found;
        });
    }

    PyObject *materializeMemo(PyObject *self)
    {
        // Entry point for materializing an instance early, picking the wrapper kind from its type.
        if (isImmutableMemo(self)) {
            return materializeAs<MemoImmutableObject>(self);
        }
        return materializeAs<MemoObject>(self);
    }

    PyObject *unloadMemoObjectAs(const swine_ptr<Fixture> &fixture, std::uint64_t unique_address, PyTypeObject *type)
    {
        if (!isMemoType(type)) {
            THROWF(InputException) << "Object type mismatch";
        }
        const UniqueAddress ua = UniqueAddress::fromValue(unique_address);
        // A cached object of exactly this type is returned as it is.
        if (PyObject *live = fixture->getLangCache().get(ua.getAddress())) {
            decMemoRef(live);
            if (Py_TYPE(live) == type) {
                return live;
            }
            Py_DECREF(live);
        }
        // Another type than the one the object lives as here: a private instance,
        // never entered in the language cache (which keeps one per address).
        Object::AccessFlags access;
        access.set(AccessOptions::no_cache, true);
        // Loads the stem as the requested type after checking that the class record and the type
        // agree on kind. The type_identity tag picks the wrapper at compile time.
        const auto load = [&](auto wrapper_tag, auto &&stem) -> PyObject * {
            using W = typename decltype(wrapper_tag)::type;
            constexpr bool immutable = std::is_same_v<W, MemoImmutableObject>;
            ClassFactory &factory = factoryOf(fixture);
            ClassFactory::TypedClass typed = factory.getTypeByClassRef(stem->getClassRef());
            // Only the class is used, so the bound Python type returned with it is released.
            Py_XDECREF(typed.second);
            if (isImmutableClass(*typed.first) != immutable || isImmutableMemoType(type) != immutable) {
                THROWF(InputException) << "Object type mismatch";
            }
            return loadInto<W>(type, fixture, std::move(stem), typed.first);
        };
        if (auto stem = Object::tryUnloadStem(fixture, ua.getAddress(), ua.getInstanceId(), access); !stem.isNull()) {
            return load(std::type_identity<MemoObject>{}, std::move(stem));
        }
        return load(std::type_identity<MemoImmutableObject>{},
                    ObjectImmutableImpl::unloadStem(fixture, ua.getAddress(), ua.getInstanceId(), access));
    }

    // --- the tag layer's view of an instance ---

    namespace
    {
        // Both branches must yield the same type for the auto return to deduce.
        template <typename Visit> auto withCore(PyObject *memo, Visit &&visit)
        {
            if (isImmutableMemo(memo)) {
                return visit(wrapperOf<MemoImmutableObject>(memo).ext());
            }
            return visit(wrapperOf<MemoObject>(memo).ext());
        }
    }

    std::shared_ptr<object_model::TagSubject> makeMemoTagSubject(PyObject *memo)
    {
        // The core is looked up before the subject takes its reference, so whatever ext() checks
        // happens first.
        if (isImmutableMemo(memo)) {
            (void)wrapperOf<MemoImmutableObject>(memo).ext();
            return std::make_shared<MemoTagSubject<MemoImmutableObject>>(memo);
        }
        (void)wrapperOf<MemoObject>(memo).ext();
        return std::make_shared<MemoTagSubject<MemoObject>>(memo);
    }

    swine_ptr<Fixture> getMemoFixture(PyObject *memo)
    {
        // The prefix of the instance's core, of either wrapper kind.
        return withCore(memo, [](const auto &core) { return core.getFixture(); });
    }

    AddressType getMemoAddress(PyObject *memo)
    {
        return withCore(memo, [](const auto &core) { return core.getAddress(); });
    }

    std::uint64_t getMemoUniqueAddress(PyObject *memo)
    {
        return withCore(memo, [](const auto &core) { return core.getUniqueAddress().getValue(); });
    }

    bool memoHasTagRefs(PyObject *memo)
    {
        // Whether tag references currently point at the instance's core.
        return withCore(memo, [](const auto &core) { return core.hasTagRefs(); });
    }

}
