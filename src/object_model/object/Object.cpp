/*
 * Implements persistent objects in two phases. Before creation, attribute writes, deletions and
 * reference counts are staged in a pooled ObjectInitializer, found by the object's address and
 * keyed by field and slot. postInit then sizes and writes the record from them, moves the counts
 * into its header, registers it with the garbage list and adds the members to the class schema.
 * Afterwards members live in the record's positional and indexed sections or, for mutable objects,
 * a key-value index; a name may have both a full id and a packed id that shares a PACK_2 word.
 * Writes keep the schema in step and release old values after the new ones are in place.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "object_model/object/Object.hpp"

#include "core/collections/b_index/KV_Index.hpp"
#include "core/collections/strings/o_base_string.hpp"
#include "core/python/ModuleServices.hpp"
#include "core/python/TypeId.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/class/Schema.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/value/pack_2.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace vln::object_model
{

    namespace
    {
        using python::moduleServices;

        // Member ids start at 1 and combine a field index and a slot: id - 1 holds the field above
        // its low six bits and the slot in them. Example: id 70 gives field 69 >> 6 = 1 and slot
        // 69 & 63 = 5, while id 65 gives field 1, slot 0. Id 0 means no member, and slotOf maps it
        // to slot 0.
        std::uint32_t fieldOf(std::uint32_t member_id) { return (member_id - 1) >> 6; }
        std::uint32_t slotOf(std::uint32_t member_id) { return member_id == 0 ? 0 : (member_id - 1) & 63; }
        // The slot goes in the high 32 bits and the field in the low 32, so id 70 is staged under
        // (5 << 32) | 1 and each id from 1 up gets its own key.
        std::uint64_t stagingKey(std::uint32_t member_id)
        {
            return (std::uint64_t(slotOf(member_id)) << 32) | fieldOf(member_id);
        }
        // Thin wrappers over pack_2 that mask, read or test one slot of a packed word.
        std::uint64_t slotBits(std::uint32_t slot) { return pack_2::slotMask(slot); }
        std::uint8_t codeIn(std::uint64_t word, std::uint32_t slot) { return pack_2::codeOf(word, slot); }
        bool presentIn(std::uint64_t word, std::uint32_t slot) { return pack_2::isPresent(word, slot); }
        // The schema type of a packed value is looked up by the PACK_2 class together with the
        // slot's code.
        SchemaTypeId packedType(std::uint8_t code)
        {
            return getSchemaTypeId(std::uint8_t(StorageClass::PACK_2), code);
        }
        // UNDEFINED and DELETED places hold no value, so schema updates, walks and dropMembers
        // skip them.
        bool holdsValue(StorageClass storage_class)
        {
            return storage_class != StorageClass::UNDEFINED && storage_class != StorageClass::DELETED;
        }

        // Marked noreturn so that callers can use it in functions that must return a value; the
        // unreachable marker keeps the throwing macro from reading as a fall-through.
        [[noreturn]] void noLongerAccessible()
        {
            THROWF(InternalException) << "Object is no longer accessible";
            __builtin_unreachable();
        }

        [[noreturn]] void attributeNotFound(const char *name)
        {
            THROWF(InputException) << "Attribute not found: " << name;
            __builtin_unreachable();
        }

        // The garbage list's kind for immutable records. As member values both
        // kinds are OBJECT_REF, but their records differ in layout: the list
        // names the kind, and a drop by address opens the record as that kind.
        constexpr std::uint8_t GC0_IMMUTABLE_OBJECT = 20;
        // The kind must differ from OBJECT_REF, or the garbage list could not tell the two record
        // layouts apart.
        static_assert(GC0_IMMUTABLE_OBJECT != std::uint8_t(StorageClass::OBJECT_REF));

        // Mutable objects are listed under OBJECT_REF, and immutable ones under the separate kind.
        template <typename T> constexpr std::uint8_t gc0KindOf()
        {
            return std::is_same_v<T, ObjectImmutableImpl> ? GC0_IMMUTABLE_OBJECT
                                                          : std::uint8_t(StorageClass::OBJECT_REF);
        }

        template <typename T> GC0_TypeOps objectOps()
        {
            // The callbacks fill GC0_TypeOps in its declared order: the reference test, destroy,
            // detach, commit, the address with its kind, the drop by address, and a final null
            // entry.
            return GC0_TypeOps{
                [](const void *instance) { return static_cast<const T *>(instance)->hasRefs(); },
                [](void *instance) { static_cast<T *>(instance)->destroy(); },
                [](void *instance) { static_cast<T *>(instance)->detach(); },
                [](void *instance) { static_cast<T *>(instance)->commit(); },
                [](const void *instance) {
                    // The address names the record and its instance id together, along with the
                    // kind that tells the list how to open it.
                    return GC0_TypeOps::Address{static_cast<const T *>(instance)->getUniqueAddress().getValue(),
                                                gc0KindOf<T>()};
                },
                // Opening registers the object; closing it lets the list drop it.
                [](swine_ptr<Fixture> &fixture, std::uint64_t address) {
                    // Instance id 0 accepts any instance. A null stem means no object of this kind
                    // is at the address, so nothing is opened.
                    typename T::Handle stem = T::tryUnloadStem(fixture, address, 0);
                    if (!stem.isNull()) {
                        // The object stays open only for this block: registering it, and
                        // unregistering it in its destructor, lets the garbage list decide whether
                        // to drop it.
                        T opened(fixture, std::move(stem));
                    }
                },
                nullptr};
        }


        swine_ptr<Fixture> lockOrThrow(const weak_swine_ptr<Fixture> &weak)
        {
            // try_lock_weak yields null once every strong holder is gone.
            swine_ptr<Fixture> fixture = swine_ptr<Fixture>::try_lock_weak(weak);
            // Someone may still hold a closed fixture: its memory space is gone all the same.
            if (!fixture || fixture->isClosed()) {
                noLongerAccessible();
            }
            return fixture;
        }

        // The class's fixture, reported as the object's when it is gone.
        swine_ptr<Fixture> fixtureOfClass(const Class &cls)
        {
            // getFixture on a class whose prefix is gone throws InternalException; it is reported
            // instead as the object's "no longer accessible" error.
            try {
                return cls.getFixture();
            } catch (const InternalException &) {
                noLongerAccessible();
            }
        }

        // Each fixture keeps its own class factory among its resources, so a class is looked up in
        // the prefix that is asked for.
        ClassFactory &classFactoryOf(Fixture &fixture) { return fixture.getResources().select<ClassFactory>(); }

        // The bytes of a member's own record: a string record's text, or an
        // o_bytes record's content.
        std::string recordContent(Fixture &fixture, StorageClass storage_class, std::uint64_t address)
        {
            // knownSize is the allocation size the handle measured, and every stored length is
            // checked against it before any content is copied.
            vtypeless handle(fixture, address);
            const auto *bytes = static_cast<const std::byte *>(handle.getData());
            // Stored lengths are checked against the allocation the handle measured.
            const std::size_t size = handle.knownSize();
            // An o_bytes record starts with a 4-byte length followed by the content. Example: a
            // 10-byte allocation holds at most 6 content bytes, so a stored length of 7 is
            // reported as damaged.
            if (storage_class == StorageClass::BYTES) {
                std::uint32_t length = 0;
                if (size >= 4) {
                    std::memcpy(&length, bytes, 4);
                }
                if (size < 4 || length > size - 4) {
                    THROWF(IOException) << "Damaged bytes record at address: " << address;
                }
                return std::string(reinterpret_cast<const char *>(bytes + 4), length);
            }
            // checkedView bounds the string record's text by the same size.
            return std::string(o_base_string::checkedView(bytes, size, "string record", address));
        }

        // Members whose value is the address of a record of their own: two equal
        // values live in two records, so the records are compared.
        bool ownsRecord(StorageClass storage_class)
        {
            // A narrower set than the one copyMember duplicates: only these three classes are
            // compared by record content in equalTo.
            return storage_class == StorageClass::STRING_REF || storage_class == StorageClass::BYTES ||
                   storage_class == StorageClass::CALLABLE;
        }
    }

    // The garbage list's rows for the two record kinds; immutableObjectKind exposes the immutable
    // kind for drops by address.
    GC0_TypeOps objectTypeOps() { return objectOps<Object>(); }
    GC0_TypeOps immutableObjectTypeOps() { return objectOps<ObjectImmutableImpl>(); }
    std::uint8_t immutableObjectKind() { return gc0KindOf<ObjectImmutableImpl>(); }

    // --- ObjectInitializer (the pooled half) ---

    ObjectInitializer::ObjectInitializer(ObjectInitializerManager *manager, std::uint32_t index)
        : m_manager(manager), m_index(index)
    {
    }

    ObjectInitializer::~ObjectInitializer() = default;

    const std::shared_ptr<Class> &ObjectInitializer::getClassPtr()
    {
        // The class is resolved once, on first need, from the fixture and resolver the initializer
        // holds.
        if (!m_class) {
            if (!m_fixture || !m_resolver) {
                THROWF(InternalException) << "ObjectInitializer: Unable to initialize type because Fixture not set";
            }
            m_class = m_resolver(m_fixture);
            // The class now names the prefix; the strong hold is no longer needed.
            m_fixture = {};
            m_resolver = nullptr;
        }
        return m_class;
    }

    swine_ptr<Fixture> ObjectInitializer::getFixture()
    {
        // A held fixture takes precedence. Otherwise the class's prefix stands in, which may
        // resolve the class first.
        if (m_fixture) {
            return m_fixture;
        }
        return fixtureOfClass(*getClassPtr());
    }

    bool ObjectInitializer::trySetFixture(const swine_ptr<Fixture> &fixture)
    {
        // Staged members were converted in the current prefix, so the prefix can change only while
        // none exist.
        if (hasMembers()) {
            THROWF(InputException) << "set_prefix failed: must be called before initializing any object members";
        }
        // The same prefix, matched by UUID, needs no change.
        if (m_fixture && m_fixture->getUUID() == fixture->getUUID()) {
            return true;
        }
        if (m_class) {
            swine_ptr<Fixture> class_fixture = fixtureOfClass(*m_class);
            // A class from another prefix is replaced by the class of the same language type in
            // the target, which is created there if needed.
            if (class_fixture->getUUID() != fixture->getUUID()) {
                // The type reference that getLangType returns is dropped on both the success path
                // and the failure path.
                PyTypeObject *type = classFactoryOf(*class_fixture).getLangType(*m_class);
                if (!type) {
                    THROWF(InputException) << "Class not found: " << m_class->getName();
                }
                std::shared_ptr<Class> target;
                try {
                    target = classFactoryOf(*fixture).getOrCreateType(type);
                } catch (...) {
                    Py_DECREF(type);
                    throw;
                }
                Py_DECREF(type);
                // An existing singleton in the target refuses the object: false is returned and
                // nothing is changed.
                if (target->isExistingSingleton()) {
                    return false;
                }
                m_class = std::move(target);
            }
        }
        m_fixture = fixture;
        return true;
    }

    void ObjectInitializer::incRef(bool tag)
    {
        // Tag references and object references are counted separately until postInit writes them
        // into the record's header.
        std::uint32_t &count = tag ? m_tag_refs : m_object_refs;
        // Counting stops at the 32-bit maximum instead of wrapping to 0.
        if (count == 0xFFFFFFFFu) {
            THROWF(InternalException) << "ObjectInitializer: ref-count overflow";
        }
        ++count;
    }

    // --- ObjectInitializerManager ---

    ObjectInitializerManager &ObjectInitializerManager::instance()
    {
        // One pool for the whole process, built on first use.
        static ObjectInitializerManager manager;
        return manager;
    }

    ObjectInitializer &ObjectInitializerManager::take(const void *object)
    {
        // Active initializers occupy positions 0 to m_active - 1; a new one is made only when
        // every pooled initializer is in use.
        if (m_active == m_initializers.size()) {
            if (m_initializers.size() == m_initializers.capacity()) {
                // Capacity doubles from a minimum of 2: 0 becomes 2, 2 becomes 4, and 4 becomes 8.
                m_initializers.reserve(std::max<std::size_t>(2, m_initializers.capacity() * 2));
            }
            // Initializers are held by unique_ptr, so references already handed out stay valid
            // when the vector reallocates or is reordered.
            m_initializers.push_back(std::make_unique<ObjectInitializer>(this, std::uint32_t(m_initializers.size())));
        }
        // A reused initializer was emptied by releaseInitializer; only its closed flag and its
        // object are set here.
        ObjectInitializer &initializer = *m_initializers[m_active];
        initializer.m_closed = 0;
        initializer.m_object = object;
        ++m_active;
        return initializer;
    }

    ObjectInitializer &ObjectInitializerManager::addInitializer(const void *object, std::shared_ptr<Class> cls)
    {
        ObjectInitializer &initializer = take(object);
        // Here the class is known at once; the other overload leaves it to a resolver.
        initializer.m_class = std::move(cls);
        return initializer;
    }

    ObjectInitializer &ObjectInitializerManager::addInitializer(const void *object,
                                                                ObjectInitializer::ClassResolver resolver)
    {
        ObjectInitializer &initializer = take(object);
        initializer.m_resolver = std::move(resolver);
        return initializer;
    }

    void ObjectInitializerManager::swapPositions(std::uint32_t a, std::uint32_t b)
    {
        // Each initializer's index follows its position, so releaseInitializer can find it and
        // move it.
        std::swap(m_initializers[a], m_initializers[b]);
        m_initializers[a]->m_index = a;
        m_initializers[b]->m_index = b;
    }

    ObjectInitializer *ObjectInitializerManager::findInitializer(const void *object)
    {
        // A linear search over the active initializers. A hit is swapped to position 0, so the
        // object looked up most recently is found first next time. The returned initializer's
        // index therefore changes, which is why callers read getIndex just before releasing it.
        for (std::uint32_t i = 0; i < m_active; ++i) {
            if (m_initializers[i]->m_object == object) {
                if (i > 0) {
                    swapPositions(0, i);
                }
                return m_initializers[0].get();
            }
        }
        return nullptr;
    }

    ObjectInitializer &ObjectInitializerManager::getInitializer(const void *object)
    {
        ObjectInitializer *initializer = findInitializer(object);
        if (!initializer) {
            // Callers reach this only for objects that have neither a record nor the expired
            // state.
            THROWF(InternalException) << "Initializer not found";
        }
        return *initializer;
    }

    void ObjectInitializerManager::releaseInitializer(std::uint32_t index)
    {
        // at() throws std::out_of_range for an index outside the vector.
        ObjectInitializer &initializer = *m_initializers.at(index);
        // Everything the initializer held is cleared, so the next take reuses it empty.
        initializer.m_closed = 1;
        initializer.m_object = nullptr;
        initializer.m_class.reset();
        initializer.clearMembers();
        initializer.m_tag_refs = 0;
        initializer.m_object_refs = 0;
        initializer.m_resolver = nullptr;
        initializer.m_fixture = {};
        // The released initializer swaps places with the last active one and falls outside the
        // active range. Example: with three active, releasing index 0 moves the initializer at 2
        // to position 0 and leaves m_active at 2.
        swapPositions(index, m_active - 1);
        --m_active;
    }

    // --- Object: construction ---

    template <typename R> ObjectImpl<R>::ObjectImpl(std::shared_ptr<Class> cls)
    {
        // A new object gets an initializer keyed by its own address; nothing is stored until
        // postInit.
        ObjectInitializerManager::instance().addInitializer(this, std::move(cls));
    }

    template <typename R> ObjectImpl<R>::ObjectImpl(ClassResolver resolver)
    {
        ObjectInitializerManager::instance().addInitializer(this, std::move(resolver));
    }

    template <typename R> ObjectImpl<R>::ObjectImpl(const swine_ptr<Fixture> &fixture, AddressType address, std::shared_ptr<Class> cls,
                   AccessFlags access)
        : Handle(unloadStem(fixture, address, 0, access))
    {
        // The stem constructors open an existing record, and openFrom registers it with the
        // garbage list as opened, not as created.
        openFrom(fixture, std::move(cls));
    }

    template <typename R> ObjectImpl<R>::ObjectImpl(const swine_ptr<Fixture> &fixture, Handle &&stem, std::shared_ptr<Class> cls)
        : Handle(std::move(stem))
    {
        openFrom(fixture, std::move(cls));
    }

    template <typename R> void ObjectImpl<R>::openFrom(const swine_ptr<Fixture> &fixture, std::shared_ptr<Class> cls)
    {
        m_fixture = fixture;
        // The unique address is kept in memory from the start, so getUniqueAddress can answer
        // without reading the record.
        m_unique_address = UniqueAddress(vtypeless::getAddress(), (*this)->getInstanceId());
        const std::uint32_t class_ref = (*this)->getClassRef();
        // The given class is kept only when its class ref is the record's. Otherwise the class is
        // looked up by the record's ref, and the type reference that lookup also returns is
        // dropped.
        if (cls && cls->getClassRef() == class_ref) {
            m_class = std::move(cls);
        } else {
            auto typed = classFactoryOf(*fixture).getTypeByClassRef(class_ref);
            Py_XDECREF(typed.second);
            m_class = std::move(typed.first);
        }
        registerGC0(*fixture, false);
    }

    template <typename R> ObjectImpl<R>::~ObjectImpl()
    {
        try {
            // An object with a record only leaves the garbage list. One still being built gives
            // back its staged values and its initializer.
            if (hasInstance()) {
                unregisterGC0();
            } else if (!isExpired()) {
                auto &manager = ObjectInitializerManager::instance();
                if (ObjectInitializer *initializer = manager.findInitializer(this)) {
                    // Staged values hold references of their own: an object that is
                    // never created gives them back (unless its prefix is gone).
                    try {
                        // Skipped when nothing is staged or while the initializer reports its
                        // class as deferred.
                        if (initializer->hasMembers() && !initializer->isClassDeferred()) {
                            swine_ptr<Fixture> fixture = fixtureOfClass(initializer->getClass());
                            SplitMembers staged = initializer->splitMembers();
                            for (std::size_t i = 0; i < staged.m_pos_vt.size(); ++i) {
                                unrefMember(fixture, staged.m_pos_vt.m_types[i], staged.m_pos_vt.m_values[i]);
                            }
                            for (const XValue &item : staged.m_index_vt) {
                                unrefMember(fixture, item.getType(), item.getValue());
                            }
                        }
                    } catch (...) {
                    }
                    // Released whatever happened above: an initializer left behind
                    // would be found by the next object made at this address.
                    manager.releaseInitializer(initializer->getIndex());
                }
            }
        } catch (...) {
            // A destructor cannot report; the garbage list collects what is left.
        }
    }

    template <typename R> void ObjectImpl<R>::registerGC0(Fixture &fixture, bool created)
    {
        // registerTypeOps runs before the garbage list is told about the object.
        registerTypeOps();
        // A fixture without a garbage list leaves the object unregistered, and m_gc0_registered is
        // not set.
        if (GC0 *gc0 = fixture.getGC0()) {
            if (created) {
                gc0->add(this);
            } else {
                gc0->addOpened(this);
            }
            m_gc0_registered = 1;
        }
    }

    template <typename R> void ObjectImpl<R>::unregisterGC0()
    {
        // The flag is cleared before the erase, so a second call does nothing; if the fixture is
        // gone, nothing is erased.
        if (!m_gc0_registered) {
            return;
        }
        m_gc0_registered = 0;
        if (swine_ptr<Fixture> fixture = swine_ptr<Fixture>::try_lock_weak(m_fixture)) {
            if (GC0 *gc0 = fixture->getGC0()) {
                gc0->erase(this);
            }
        }
    }

    template <typename R> typename ObjectImpl<R>::Handle ObjectImpl<R>::tryUnloadStem(const swine_ptr<Fixture> &fixture, AddressType address,
                                         std::uint16_t instance_id, AccessFlags access)
    {
        std::size_t size = 0;
        // Address 0, an address that is not allocated, or an allocation smaller than the record
        // head yields a null handle rather than an error.
        if (address == 0 || !fixture->isAllocated(address, &size) || size < R::head_size) {
            return {};
        }
        Handle handle(*fixture, address, access);
        handle.assumeSize(size);
        // A record of the other kind is not an object of this one: its bytes
        // would be read at the wrong offsets.
        constexpr MemoRecordKind kind = has_kv_index ? MemoRecordKind::MUTABLE : MemoRecordKind::IMMUTABLE;
        const auto *bytes = static_cast<const std::byte *>(static_cast<const vtypeless &>(handle).getData());
        if (memoRecordKind(bytes) != kind) {
            return {};
        }
        // An address named from outside (an identity text) may hold any record: one
        // that does not read as a whole object record holds no object here.
        if (!memoRecordFits(bytes, size, kind)) {
            return {};
        }
        // The counts in the record size every later read of its sections: they
        // must fit the allocation just measured.
        if (!R::Sections::fits(bytes, size)) {
            // Only a record whose own counts overrun its allocation is an error. A wrong kind or a
            // partial record simply yields null.
            THROWF(IOException) << "Damaged object record at address: " << address;
        }
        // Instance id 0 accepts any instance. Any other id must match the record's, so a stale
        // address whose record was replaced reads as absent.
        if (instance_id != 0 && handle->getInstanceId() != instance_id) {
            return {};
        }
        return handle;
    }

    template <typename R> typename ObjectImpl<R>::Handle ObjectImpl<R>::unloadStem(const swine_ptr<Fixture> &fixture, AddressType address,
                                      std::uint16_t instance_id, AccessFlags access)
    {
        // The throwing form: every case that tryUnloadStem answers with null becomes this
        // InputException.
        Handle handle = tryUnloadStem(fixture, address, instance_id, access);
        if (handle.isNull()) {
            THROWF(InputException) << "Invalid UUID or object has been deleted";
        }
        return handle;
    }

    // --- identity ---

    template <typename R> AddressType ObjectImpl<R>::getAddress() const
    {
        // Before postInit there is no address; the message points to creating the instance in the
        // constructor.
        if (!hasInstance()) {
            THROWF(InternalException)
                << "Object instance does not exist yet (did you forget to use vln.materialized(self) in constructor ?)";
        }
        return vtypeless::getAddress();
    }

    template <typename R> UniqueAddress ObjectImpl<R>::getUniqueAddress() const
    {
        // Kept in memory once known, so that the garbage list's passes do not map
        // the record again after a commit has released it.
        if (!hasInstance() || m_unique_address.getAddress() == vtypeless::getAddress()) {
            // The saved value answers before creation, after expiry, and while the handle still
            // names the same address. Otherwise the value is recomputed from the record.
            return m_unique_address;
        }
        return UniqueAddress(vtypeless::getAddress(), (*this)->getInstanceId());
    }

    template <typename R> swine_ptr<Fixture> ObjectImpl<R>::getFixture() const
    {
        // With a record, the object's weak fixture must still be open. Before creation, the
        // initializer's fixture or its class's prefix answers.
        if (hasInstance()) {
            return lockOrThrow(m_fixture);
        }
        if (isExpired()) {
            noLongerAccessible();
        }
        return ObjectInitializerManager::instance().getInitializer(this).getFixture();
    }

    // The returned pointer is not held: the strong reference returned by getFixture ends with this
    // statement.
    template <typename R> Fixture *ObjectImpl<R>::getFixturePtr() const { return getFixture().get(); }

    template <typename R> const std::shared_ptr<Class> &ObjectImpl<R>::getClassPtr() const
    {
        // The object's own class is returned, or else the initializer's, which may be resolved
        // now.
        if (m_class) {
            return m_class;
        }
        if (isExpired()) {
            THROWF(InputException) << "Object does not exist";
        }
        return ObjectInitializerManager::instance().getInitializer(this).getClassPtr();
    }

    template <typename R> typename ObjectImpl<R>::AccessFlags ObjectImpl<R>::getNoCacheFlag() const
    {
        // After creation the flag comes from the handle's access options, and before creation from
        // the class; an expired object gets no flags.
        AccessFlags flags;
        if (hasInstance()) {
            flags.set(AccessOptions::no_cache, getAccessOptions()[AccessOptions::no_cache]);
        } else if (!isExpired()) {
            flags.set(AccessOptions::no_cache, getClass().isNoCache());
        }
        return flags;
    }

    template <typename R> void ObjectImpl<R>::setExpired()
    {
        // The unique address and the memo reference count are saved before the handle is reset and
        // restored afterwards, so an expired object still answers for its identity.
        const UniqueAddress unique_address = getUniqueAddress();
        const std::uint32_t memo_refs = m_memo_refs;
        unregisterGC0();
        // An object that never had a record gives back its initializer; its staged values are not
        // released here.
        if (!hasInstance() && !isExpired()) {
            auto &manager = ObjectInitializerManager::instance();
            if (ObjectInitializer *initializer = manager.findInitializer(this)) {
                manager.releaseInitializer(initializer->getIndex());
            }
        }
        m_kv_index.reset();
        m_class.reset();
        // Resetting the handle leaves the object without a record.
        static_cast<Handle &>(*this) = Handle();
        m_fixture = {};
        m_unique_address = unique_address;
        m_memo_refs = memo_refs;
        m_state = STATE_EXPIRED;
    }

    // --- references ---

    template <typename R> void ObjectImpl<R>::incRef(bool tag)
    {
        // Before creation the count goes to the initializer, and postInit copies it into the
        // record's header.
        if (hasInstance()) {
            this->modify().header().incRef(tag);
            return;
        }
        ObjectInitializerManager::instance().getInitializer(this).incRef(tag);
    }

    template <typename R> bool ObjectImpl<R>::decRef(bool tag)
    {
        // touch marks the record once per commit before its header changes. Unlike incRef, this
        // needs a record.
        touch();
        return this->modify().header().decRef(tag);
    }

    // hasRefs uses the record's own test, while hasAnyRefs checks the tag and object counts
    // together.
    template <typename R> bool ObjectImpl<R>::hasRefs() const { return hasInstance() && (*this)->hasRefs(); }

    template <typename R> bool ObjectImpl<R>::hasAnyRefs() const
    {
        if (!hasInstance()) {
            return false;
        }
        const auto [tags, objects] = (*this)->header().getRefs();
        return tags != 0 || objects != 0;
    }

    // Counts tag references only.
    template <typename R> bool ObjectImpl<R>::hasTagRefs() const { return hasInstance() && (*this)->header().getRefs().first != 0; }

    // --- creation ---

    template <typename R> void ObjectImpl<R>::setPreInit(const char *name, TypeId type_id, PyObject *value)
    {
        // A null value means deletion and is passed to removePreInit.
        if (!value) {
            removePreInit(name);
            return;
        }
        ObjectInitializer &initializer = ObjectInitializerManager::instance().getInitializer(this);
        Class &cls = initializer.getClass();
        swine_ptr<Fixture> fixture = fixtureOfClass(cls);
        // The storage class starts from the Python type and is then chosen for the value in the
        // class's fixture. Its fidelity decides whether the member is full or packed.
        StorageClass storage_class = StorageClassMapper::instance().getPreStorageClass(type_id, true);
        storage_class = getStorageClass(storage_class, *fixture, value);
        const std::uint32_t fidelity = fidelityOf(storage_class);

        MemberID member_id = cls.findField(name).first;
        // A name without an id of this fidelity gets one added to the class.
        if (member_id.tryGet(fidelity) == 0) {
            member_id = cls.addField(name, fidelity);
        }
        const std::uint32_t id = member_id.tryGet(fidelity);
        // Converted before anything is staged, so a failure stages nothing.
        AccessFlags access;
        access.set(AccessOptions::no_cache, cls.isNoCache());
        const std::uint64_t converted = createMemberValue(fixture, type_id, value, storage_class, access);

        // A value staged before under the same full member is replaced: the
        // reference it took goes with it, after the new value is staged.
        std::optional<TypedValue> released;
        // Withdraws a staged full value of the same name and keeps it for release.
        auto withdrawFull = [&](std::uint32_t full_id) {
            if (auto old = initializer.get(stagingKey(full_id))) {
                released = old;
            }
            initializer.remove(stagingKey(full_id), 0);
        };
        // In the packed case the full variant is withdrawn, and the slot's code is staged with the
        // slot's bits as its mask.
        if (fidelity == 2) {
            if (const std::uint32_t full = member_id.tryGet(0)) {
                withdrawFull(full);
            }
            const std::uint32_t slot = slotOf(id);
            initializer.set(stagingKey(id), StorageClass::PACK_2, pack_2::slotValue(slot, std::uint8_t(converted)),
                            slotBits(slot));
        } else {
            // In the full case, a packed code staged under the same name is only withdrawn, since
            // it holds no reference. A full value already staged under this id is kept for
            // release.
            if (const std::uint32_t packed = member_id.tryGet(2)) {
                initializer.remove(stagingKey(packed), slotBits(slotOf(packed)));
            }
            if (auto old = initializer.get(stagingKey(id))) {
                released = old;
            }
            initializer.set(stagingKey(id), storage_class, converted, 0);
        }
        // The old value is released only after the new one is staged, so a failure above leaves
        // the old reference still staged.
        if (released) {
            unrefMember(fixture, released->first, released->second);
        }
    }

    template <typename R> void ObjectImpl<R>::removePreInit(const char *name)
    {
        ObjectInitializer &initializer = ObjectInitializerManager::instance().getInitializer(this);
        Class &cls = initializer.getClass();
        // An unknown name is an error even before creation.
        const MemberID member_id = cls.findField(name).first;
        if (member_id.empty()) {
            attributeNotFound(name);
        }
        swine_ptr<Fixture> fixture = fixtureOfClass(cls);
        std::vector<TypedValue> released;
        auto withdrawFull = [&](std::uint32_t full_id) {
            if (auto old = initializer.get(stagingKey(full_id))) {
                released.push_back(*old);
            }
            initializer.remove(stagingKey(full_id), 0);
        };
        // Both ids of the name are marked: a packed id gets the deleted code in its slot and a
        // full id gets a DELETED entry, so the name reads as deleted rather than missing.
        for (const auto &[id, fidelity] : {member_id.m_first, member_id.m_second}) {
            if (id == 0) {
                continue;
            }
            if (fidelity == 2) {
                if (const std::uint32_t full = member_id.tryGet(0)) {
                    withdrawFull(full);
                }
                const std::uint32_t slot = slotOf(id);
                initializer.set(stagingKey(id), StorageClass::PACK_2,
                                pack_2::slotValue(slot, pack_2::code_deleted), slotBits(slot));
            } else {
                if (auto old = initializer.get(stagingKey(id))) {
                    released.push_back(*old);
                }
                initializer.set(stagingKey(id), StorageClass::DELETED, 0, 0);
            }
        }
        // Replaced full values give back their references once every mark is staged.
        for (const auto &[storage_class, value] : released) {
            unrefMember(fixture, storage_class, value);
        }
    }

    template <typename R> void ObjectImpl<R>::postInit(const swine_ptr<Fixture> &given)
    {
        // Called again on an object that already has a record, it does nothing.
        if (hasInstance()) {
            return;
        }
        auto &manager = ObjectInitializerManager::instance();
        ObjectInitializer &initializer = manager.getInitializer(this);
        std::shared_ptr<Class> cls = initializer.getClassPtr();
        // A prefix passed in takes precedence over the class's prefix.
        swine_ptr<Fixture> fixture = given ? given : fixtureOfClass(*cls);
        const std::uint32_t num_bases = cls->getNumBases();
        // The default tag count is the number of bases plus one and must fit in a byte: 254 bases
        // give 255, and 255 bases are refused.
        if (num_bases + 1 >= 256) {
            THROWF(InputException) << "Too many base classes";
        }
        const std::uint8_t default_tags = std::uint8_t(num_bases + 1);
        SplitMembers members = initializer.splitMembers();
        const std::uint32_t class_ref = cls->getClassRef();
        fixture->onUpdated();

        // The record is sized from the class ref and the split members before it is allocated.
        const std::size_t size = R::sizeOf(class_ref, members.m_first, members.m_pos_vt, members.m_index_vt);
        AccessFlags access;
        access.set(AccessOptions::no_cache, cls->isNoCache());
        std::uint16_t instance_id = 0;
        // initNewUnique allocates the record and reports its instance id, which the record then
        // stores.
        void *bytes = this->initNewUnique(*fixture, size, access, instance_id);
        // Placement new builds the record in the allocated bytes from the staged tag and object
        // counts, the default tags and the members.
        auto *record = new (bytes) R(class_ref, initializer.getTagRefs(), initializer.getObjectRefs(),
                                            default_tags, members.m_pos_vt, members.m_first, members.m_index_vt);
        record->setInstanceId(instance_id);
        m_unique_address = UniqueAddress(vtypeless::getAddress(), instance_id);
        m_fixture = fixture;
        m_class = cls;
        // Once the record exists, the garbage list learns of it, the class gains the object's
        // reference, and each staged member is counted in the schema.
        registerGC0(*fixture);
        cls->incRef(false);
        cls->addToSchema(members.m_first, members.m_pos_vt.m_types, members.m_pos_vt.m_values);
        for (const XValue &item : members.m_index_vt) {
            cls->addToSchema(item);
        }
        // A singleton holds one extra object reference in its header, which dropSingleton
        // releases.
        if (cls->isSingleton()) {
            this->modify().header().incRef(false);
            cls->setSingleton(getUniqueAddress().getValue());
        }
        // Released last, because until here getInitializer must still find the staged state.
        manager.releaseInitializer(initializer.getIndex());
    }

    template <typename R> void ObjectImpl<R>::setFixture(const swine_ptr<Fixture> &fixture)
    {
        if (hasInstance()) {
            THROWF(InputException) << "set_prefix failed: object already initialized";
        }
        ObjectInitializer &initializer = ObjectInitializerManager::instance().getInitializer(this);
        // A refused prefix does not throw. Instead a Python error is set, of the module's
        // bad-prefix type or RuntimeError when none is registered, with the current prefix's UUID
        // as its value.
        if (!initializer.trySetFixture(fixture)) {
            const std::uint64_t uuid = initializer.getFixture()->getUUID();
            PyObject *error_type = PyExc_RuntimeError;
            if (auto get = moduleServices().getBadPrefixError) {
                if (PyObject *bad_prefix = get()) {
                    error_type = bad_prefix;
                }
            }
            // PyErr_SetObject takes its own reference, so the created value is dropped afterwards;
            // Py_XDECREF also covers a failed PyLong creation.
            PyObject *value = PyLong_FromUnsignedLongLong(uuid);
            PyErr_SetObject(error_type, value);
            Py_XDECREF(value);
        }
    }

    // --- members: lookup ---

    template <typename R> void ObjectImpl<R>::requireReadable() const
    {
        // An object still being built reads from its initializer and needs no open prefix.
        if (isExpired()) {
            THROWF(InputException) << "Object does not exist";
        }
        // The record lives in its prefix: a closed one is refused, never read.
        if (hasInstance()) {
            lockOrThrow(m_fixture);
        }
    }

    template <typename R> bool ObjectImpl<R>::coversManyPages() const
    {
        if (!hasInstance()) {
            return false;
        }
        // True when the record's first byte and the byte just past its end fall on different
        // pages. Example: with 4096-byte pages, a 200-byte record at 4000 ends at 4200, which is
        // page 0 against page 1.
        const std::uint64_t page = getFixture()->getPageSize();
        const AddressType address = vtypeless::getAddress();
        return address / page != (address + (*this)->sizeOf()) / page;
    }

    template <typename R> std::pair<MemberID, bool> ObjectImpl<R>::findField(const char *name) const
    {
        // Names are resolved through the class, after the object is known to be readable.
        requireReadable();
        return getClass().findField(name);
    }

    template <typename R> KV_Index *ObjectImpl<R>::tryGetKVIndex() const
    {
        // Immutable records have no index.
        if constexpr (!has_kv_index) {
            return nullptr;
        } else {
            const R &record = **this;
            const KV_Address stored = record.getKVAddress();
            const std::uint8_t code = record.getKVType();
            // A held handle serves only while it is what the record names: after
            // a rollback or a refresh the record may name another form.
            if (m_kv_index && !(m_kv_index->getAddress() != stored) && std::uint8_t(m_kv_index->getType()) == code) {
                return m_kv_index.get();
            }
            m_kv_index.reset();
            // A record that names no index yields null. Otherwise a handle of the named form is
            // opened and cached.
            if (stored.isNull()) {
                return nullptr;
            }
            m_kv_index = std::make_unique<KV_Index>(*getFixture(), stored, bindex::type(code));
            return m_kv_index.get();
        }
    }

    template <typename R> KV_Index *ObjectImpl<R>::getOrCreateKVIndex(const XValue &item)
    {
        // For immutable objects this throws before any index is touched.
        if constexpr (!has_kv_index) {
            THROWF(InternalException) << "Immutable object has no key-value index";
        }
        if (KV_Index *kv = tryGetKVIndex()) {
            return kv;
        }
        // When there is no index yet, one is built around the item, and null tells the caller that
        // the item already went into the new index.
        m_kv_index = std::make_unique<KV_Index>(*getFixture(), item);
        writeKVAddress();
        return nullptr;
    }

    template <typename R> std::optional<TypedValue> ObjectImpl<R>::lookup(std::uint32_t index) const
    {
        // The sections are searched in order, positional first, then indexed, then the key-value
        // index, and the first hit wins.
        const R &record = **this;
        if (auto value = record.posVT().get(index)) {
            return value;
        }
        if (auto value = record.indexVT().get(index)) {
            return value;
        }
        if (KV_Index *kv = tryGetKVIndex()) {
            XValue item(index, StorageClass::UNDEFINED, 0);
            if (kv->find(item)) {
                return TypedValue{item.getType(), item.getValue()};
            }
        }
        return std::nullopt;
    }

    template <typename R> typename ObjectImpl<R>::MemberState ObjectImpl<R>::testMember(std::uint32_t fidelity, std::uint32_t member_id) const
    {
        // m_exists says whether a value is present and m_deleted whether the place marks a
        // deletion.
        MemberState state;
        // Id 0 is an unused variant: it is found, with nothing in it.
        if (member_id == 0) {
            state.m_found = true;
            return state;
        }
        std::optional<TypedValue> stored;
        if (!hasInstance()) {
            // Before creation, a missing initializer or an unstaged member counts as found but not
            // existing, so get falls back to the default for a declared name.
            ObjectInitializer *initializer = ObjectInitializerManager::instance().findInitializer(this);
            if (!initializer) {
                state.m_found = true;
                return state;
            }
            stored = initializer->get(stagingKey(member_id));
            if (!stored) {
                state.m_found = true;
                return state;
            }
        } else {
            stored = lookup(fieldOf(member_id));
            if (!stored) {
                // A created object whose record lacks the field reports not found.
                return state;
            }
        }
        state.m_found = true;
        state.m_class = stored->first;
        state.m_value = stored->second;
        if (stored->first == StorageClass::DELETED) {
            state.m_deleted = true;
        } else if (fidelity != 0) {
            const std::uint32_t slot = slotOf(member_id);
            if (stored->first == StorageClass::PACK_2 && presentIn(stored->second, slot)) {
                state.m_deleted = codeIn(stored->second, slot) == pack_2::code_deleted;
                state.m_exists = !state.m_deleted;
            }
        } else {
            state.m_exists = stored->first != StorageClass::UNDEFINED;
        }
        return state;
    }

    template <typename R> PyObject *ObjectImpl<R>::get(const char *name, bool *default_used) const
    {
        requireReadable();
        const auto [member_id, declared] = findField(name);
        bool deleted = false;
        std::optional<std::pair<std::uint32_t, MemberState>> found;
        // The name's two ids are tried in order. The first whose value exists wins, and a deletion
        // seen on either id is remembered.
        for (const auto &[id, fidelity] : {member_id.m_first, member_id.m_second}) {
            if (id == 0) {
                continue;
            }
            MemberState state = testMember(fidelity, id);
            deleted = deleted || state.m_deleted;
            if (state.m_exists) {
                found.emplace(id, state);
                break;
            }
        }
        if (default_used) {
            *default_used = false;
        }
        StorageClass storage_class = StorageClass::NONE;
        std::uint64_t value = 0;
        std::uint32_t slot = 0;
        if (found) {
            storage_class = found->second.m_class;
            value = found->second.m_value;
            slot = storage_class == StorageClass::PACK_2 ? slotOf(found->first) : 0;
        } else if (declared && !deleted) {
            if (default_used) {
                *default_used = true;
            }
        } else {
            // An undeclared or deleted name returns null, and no Python error is set here.
            return nullptr;
        }
        return unloadMember(getFixture(), storage_class, value, slot, getNoCacheFlag());
    }

    template <typename R> std::optional<typename ObjectImpl<R>::Place> ObjectImpl<R>::locate(const MemberID &member_id) const
    {
        // Finds where a name's value is stored, for writing: a full id accepts any place in its
        // field, while a packed id accepts only a PACK_2 word with its slot present.
        const R &record = **this;
        for (const auto &[id, fidelity] : {member_id.m_first, member_id.m_second}) {
            if (id == 0) {
                continue;
            }
            const std::uint32_t index = fieldOf(id);
            const std::uint32_t slot = slotOf(id);
            auto accepts = [&](StorageClass storage_class, std::uint64_t value) {
                return fidelity == 0 || (storage_class == StorageClass::PACK_2 && presentIn(value, slot));
            };
            if (auto position = record.posVT().find(index)) {
                if (accepts(record.posVT().getType(*position), record.posVT().getValue(*position))) {
                    return Place{Section::POS_VT, *position, id, fidelity};
                }
                // A field found in a section but not accepted moves on to the next id without
                // looking at later sections.
                continue;
            }
            if (auto position = record.indexVT().find(index)) {
                const XValue item = record.indexVT().getItem(*position);
                if (accepts(item.getType(), item.getValue())) {
                    return Place{Section::INDEX_VT, *position, id, fidelity};
                }
                continue;
            }
            if (KV_Index *kv = tryGetKVIndex()) {
                XValue item(index, StorageClass::UNDEFINED, 0);
                if (kv->find(item) && accepts(item.getType(), item.getValue())) {
                    return Place{Section::KV_INDEX, 0, id, fidelity};
                }
            }
        }
        return std::nullopt;
    }

    // --- members: writing ---

    template <typename R> R &ObjectImpl<R>::writeRecord()
    {
        // Records that the record was mapped for writing through this path; set reads the flag to
        // decide on a final touch.
        m_record_written = 1;
        return this->modify();
    }

    template <typename R> void ObjectImpl<R>::touch()
    {
        // There is nothing to mark before creation or on a defunct object, and nothing to mark
        // twice in one commit, since commit clears m_touched.
        if (!hasInstance() || isDefunct() || m_touched) {
            return;
        }
        writeRecord();
        // Equal bytes write nothing by themselves: declare one as changed so the
        // commit writes the object's page and readers of modifications see it.
        this->declareWritten();
        m_touched = 1;
    }

    template <typename R> void ObjectImpl<R>::writeKVAddress()
    {
        if constexpr (has_kv_index) {
            if (!m_kv_index) {
                return;
            }
            // Compared, never inferred from whether the form changed: a sorted
            // vector moves when it grows, and a freed record may come back as the
            // next form's.
            const KV_Address address = m_kv_index->getAddress();
            const std::uint8_t code = std::uint8_t(m_kv_index->getType());
            // Written only when the index's address or form differs from what the record holds, so
            // an unchanged index leaves the record's bytes alone.
            if (address != (*this)->getKVAddress() || code != (*this)->getKVType()) {
                R &record = writeRecord();
                record.setKVAddress(address);
                record.setKVType(code);
            }
        }
    }

    template <typename R> void ObjectImpl<R>::set(const swine_ptr<Fixture> &fixture, const char *name, TypeId type_id, PyObject *value)
    {
        if (!value) {
            // A null value deletes the member.
            remove(fixture, name);
            return;
        }
        requireReadable();
        if (!hasInstance()) {
            // Before creation the value is staged instead.
            setPreInit(name, type_id, value);
            return;
        }
        fixture->onUpdated();
        StorageClass storage_class = StorageClassMapper::instance().getPreStorageClass(type_id, true);
        storage_class = getStorageClass(storage_class, *fixture, value);
        const std::uint32_t fidelity = fidelityOf(storage_class);
        // Mapped for writing at once: a read mapping first would be given up
        // again for the write. Whether the steps below wrote the record is
        // tracked apart, for the touch at the end: being mapped for writing says
        // nothing, since a failed conversion leaves the bytes as they were and
        // equal bytes write nothing.
        this->modify();
        m_record_written = 0;
        if (coversManyPages()) {
            touch();
        }
        Class &cls = getClass();
        MemberID member_id = cls.findField(name).first;
        // The current place is found before any new id is added, so it still describes the name's
        // old variant.
        const std::optional<Place> located = locate(member_id);
        std::uint32_t id = member_id.tryGet(fidelity);
        if (id == 0) {
            member_id = cls.addField(name, fidelity);
            id = member_id.tryGet(fidelity);
        }
        fixture->onUpdated();
        const std::uint64_t converted = createMemberValue(fixture, type_id, value, storage_class, getNoCacheFlag());
        // The same id keeps its place and is overwritten. A different variant is first cleared to
        // UNDEFINED, and then the new id is added.
        if (located && located->m_member_id == id) {
            overwrite(fixture, *located, storage_class, converted);
        } else {
            if (located) {
                clear(fixture, *located, StorageClass::UNDEFINED);
            }
            addMember(fixture, id, fidelity, storage_class, converted);
        }
        // A change of the key-value index alone leaves the record's bytes as
        // they were: it is touched (once per commit), so that the commit writes
        // the object's page.
        if (!m_record_written) {
            touch();
        }
    }

    template <typename R> void ObjectImpl<R>::overwrite(const swine_ptr<Fixture> &fixture, const Place &where, StorageClass storage_class,
                           std::uint64_t value)
    {
        Class &cls = getClass();
        // Both the slot and the field come from the located id, not from the value's fidelity.
        const std::uint32_t slot = slotOf(where.m_member_id);
        const std::uint32_t index = fieldOf(where.m_member_id);
        if (where.m_section == Section::KV_INDEX) {
            // A value held in the key-value index is replaced there.
            setKVIndex(fixture, XValue(index, storage_class, value), where.m_member_id, where.m_fidelity);
            return;
        }
        R &record = writeRecord();
        StorageClass old_class;
        std::uint64_t old_value;
        if (where.m_section == Section::POS_VT) {
            old_class = record.posVT().getType(where.m_position);
            old_value = record.posVT().getValue(where.m_position);
        } else {
            const XValue item = record.indexVT().getItem(where.m_position);
            old_class = item.getType();
            old_value = item.getValue();
        }
        auto write = [&](StorageClass sc, std::uint64_t v) {
            if (where.m_section == Section::POS_VT) {
                record.posVT().setItem(where.m_position, sc, v);
            } else {
                record.indexVT().setItem(where.m_position, sc, v);
            }
        };
        // For a packed value only the slot's bits change: the old word's slot is masked out and
        // the new code ORed in, so the other slots keep their codes. Packed codes hold no
        // reference, so nothing is released.
        if (storage_class == StorageClass::PACK_2) {
            const std::uint8_t old_code = codeIn(old_value, slot);
            const std::uint64_t merged = (old_value & ~slotBits(slot)) | pack_2::slotValue(slot, std::uint8_t(value));
            write(StorageClass::PACK_2, merged);
            if (old_code == pack_2::code_deleted) {
                cls.addToSchema(where.m_member_id, 2, packedType(std::uint8_t(value)));
            } else {
                cls.updateSchema(where.m_member_id, 2, packedType(old_code), packedType(std::uint8_t(value)));
            }
            return;
        }
        fixture->onUpdated();
        write(storage_class, value);
        const SchemaTypeId new_type = getSchemaTypeId(std::uint8_t(storage_class), value);
        // The schema records a change of type, or, if the place held no value, the new type is
        // added.
        if (holdsValue(old_class)) {
            cls.updateSchema(where.m_member_id, 0, getSchemaTypeId(std::uint8_t(old_class), old_value), new_type);
        } else {
            cls.addToSchema(where.m_member_id, 0, new_type);
        }
        // The new value is in place before the old one lets go of what it held.
        unrefMember(fixture, old_class, old_value);
        (void)index;
    }

    template <typename R> void ObjectImpl<R>::setKVIndex(const swine_ptr<Fixture> &fixture, const XValue &item, std::uint32_t member_id,
                            std::uint32_t fidelity)
    {
        Class &cls = getClass();
        KV_Index *kv = tryGetKVIndex();
        XValue old(item.getIndex(), StorageClass::UNDEFINED, 0);
        // A field not present in the index is added as a new member instead.
        if (!kv || !kv->find(old)) {
            addMember(fixture, member_id, fidelity, item.getType(), item.getValue());
            return;
        }
        if (fidelity == 2) {
            const std::uint32_t slot = slotOf(member_id);
            const std::uint8_t code = std::uint8_t(item.getValue());
            const std::uint8_t old_code = codeIn(old.getValue(), slot);
            const std::uint64_t merged = (old.getValue() & ~slotBits(slot)) | pack_2::slotValue(slot, code);
            kv->update(XValue(item.getIndex(), StorageClass::PACK_2, merged), nullptr);
            // A slot that was absent or deleted is added to the schema; a live slot is updated
            // from its old code.
            if (old_code == pack_2::code_deleted || !presentIn(old.getValue(), slot)) {
                cls.addToSchema(member_id, 2, packedType(code));
            } else {
                cls.updateSchema(member_id, 2, packedType(old_code), packedType(code));
            }
            // writeKVAddress follows every change to the index.
            writeKVAddress();
            return;
        }
        fixture->onUpdated();
        kv->update(item, nullptr);
        writeKVAddress();
        const SchemaTypeId new_type = getSchemaTypeId(std::uint8_t(item.getType()), item.getValue());
        if (holdsValue(old.getType())) {
            cls.updateSchema(member_id, 0, getSchemaTypeId(std::uint8_t(old.getType()), old.getValue()), new_type);
        } else {
            cls.addToSchema(member_id, 0, new_type);
        }
        // The old value is released after the index holds the new one and the schema has been
        // updated.
        unrefMember(fixture, old.getType(), old.getValue());
    }

    template <typename R> void ObjectImpl<R>::addMember(const swine_ptr<Fixture> &fixture, std::uint32_t member_id, std::uint32_t fidelity,
                       StorageClass storage_class, std::uint64_t value)
    {
        // Adds an id that has no place yet: it reuses its field's place in the positional or
        // indexed section, or else goes to the key-value index.
        Class &cls = getClass();
        const std::uint32_t index = fieldOf(member_id);
        const std::uint32_t slot = slotOf(member_id);
        const bool packed = fidelity == 2;
        const std::uint64_t bits = packed ? pack_2::slotValue(slot, std::uint8_t(value)) : value;
        const SchemaTypeId type =
            packed ? packedType(std::uint8_t(value)) : getSchemaTypeId(std::uint8_t(storage_class), value);
        const R &stored = **this;
        auto pos = stored.posVT().find(index);
        // The indexed section is searched only when the positional one lacks the field.
        auto item = pos ? std::nullopt : stored.indexVT().find(index);
        if (pos || item) {
            R &record = writeRecord();
            StorageClass old_class;
            std::uint64_t old_value;
            if (pos) {
                old_class = record.posVT().getType(*pos);
                old_value = record.posVT().getValue(*pos);
            } else {
                const XValue old = record.indexVT().getItem(*item);
                old_class = old.getType();
                old_value = old.getValue();
            }
            const StorageClass new_class = packed ? StorageClass::PACK_2 : storage_class;
            // A packed value merges into an existing PACK_2 word, clearing only its own slot. Over
            // any other class the place is overwritten with a word holding just this slot; for
            // example, over DELETED the word becomes the new slot's bits alone.
            const std::uint64_t new_value =
                packed ? ((old_class == StorageClass::PACK_2 ? old_value : 0) & ~slotBits(slot)) | bits : bits;
            if (pos) {
                record.posVT().setItem(*pos, new_class, new_value);
            } else {
                record.indexVT().setItem(*item, new_class, new_value);
            }
            cls.addToSchema(member_id, fidelity, type);
            // A full place may still hold a deleted or released value's class only.
            if (!packed) {
                unrefMember(fixture, old_class, old_value);
            }
            return;
        }
        if constexpr (!has_kv_index) {
            // An immutable record cannot grow a member outside its sections.
            THROWF(InputException) << "Immutable object has no place for member: " << index;
        } else {
            addKVIndexMember(member_id, fidelity, storage_class, value);
        }
    }

    template <typename R> void ObjectImpl<R>::addKVIndexMember(std::uint32_t member_id, std::uint32_t fidelity,
                                                              StorageClass storage_class, std::uint64_t value)
    {
        const std::uint32_t index = fieldOf(member_id);
        const std::uint32_t slot = slotOf(member_id);
        // Here any nonzero fidelity counts as packed, whereas addMember packs only fidelity 2.
        const bool packed = fidelity != 0;
        const XValue item(index, packed ? StorageClass::PACK_2 : storage_class,
                          packed ? pack_2::slotValue(slot, std::uint8_t(value)) : value);
        // Checked before anything changes: a code above 3 is refused here.
        const SchemaTypeId type =
            packed ? packedType(std::uint8_t(value)) : getSchemaTypeId(std::uint8_t(storage_class), value);
        if (KV_Index *kv = getOrCreateKVIndex(item)) {
            XValue old;
            // For a packed item, update reports whether the field was already there and hands back
            // its old word, into which the new slot is merged. A full item, or a field not yet
            // present, goes through morphToAndInsert.
            if (packed && kv->update(item, &old)) {
                // The group's other slots keep their members.
                const std::uint64_t kept = old.getType() == StorageClass::PACK_2 ? old.getValue() & ~slotBits(slot) : 0;
                kv->update(XValue(index, StorageClass::PACK_2, kept | item.getValue()), nullptr);
            } else {
                kv->morphToAndInsert(item);
            }
        }
        // The schema is updated after the index, so an insert that throws changes no counts.
        writeKVAddress();
        getClass().addToSchema(member_id, fidelity, type);
    }

    // Clears a located member. DELETED marks it as deleted, with the deleted code in a packed slot
    // or a DELETED entry in a full place. UNDEFINED removes it, by clearing the slot's bits,
    // removing the index entry, or writing an UNDEFINED entry.
    template <typename R> void ObjectImpl<R>::clear(const swine_ptr<Fixture> &fixture, const Place &where, StorageClass new_class)
    {
        Class &cls = getClass();
        const std::uint32_t slot = slotOf(where.m_member_id);
        const std::uint32_t index = fieldOf(where.m_member_id);
        const bool packed = where.m_fidelity == 2;
        // ORs the deleted code into the slot rather than writing over the bits already there.
        auto clearedWord = [&](std::uint64_t old) {
            return new_class == StorageClass::DELETED ? (old | pack_2::slotValue(slot, pack_2::code_deleted))
                                                      : (old & ~slotBits(slot));
        };
        auto forgetPacked = [&](std::uint64_t old) {
            if (presentIn(old, slot) && codeIn(old, slot) != pack_2::code_deleted) {
                cls.removeFromSchema(where.m_member_id, 2, packedType(codeIn(old, slot)));
            }
        };
        auto forgetFull = [&](StorageClass old_class, std::uint64_t old_value) {
            if (holdsValue(old_class)) {
                cls.removeFromSchema(where.m_member_id, 0, getSchemaTypeId(std::uint8_t(old_class), old_value));
            }
        };
        if constexpr (has_kv_index) {
        if (where.m_section == Section::KV_INDEX) {
            KV_Index *kv = tryGetKVIndex();
            XValue old(index, StorageClass::UNDEFINED, 0);
            // Refused when the index no longer holds the field.
            if (!kv || !kv->find(old)) {
                THROWF(InputException) << "Attribute not found";
            }
            if (packed) {
                // Clearing an absent slot to UNDEFINED has nothing to do, but a deletion is still
                // recorded.
                if (new_class != StorageClass::DELETED && !presentIn(old.getValue(), slot)) {
                    return;
                }
                kv->update(XValue(index, StorageClass::PACK_2, clearedWord(old.getValue())), nullptr);
                writeKVAddress();
                forgetPacked(old.getValue());
                return;
            }
            fixture->onUpdated();
            if (new_class == StorageClass::DELETED) {
                kv->update(XValue(index, StorageClass::DELETED, 0), nullptr);
            } else {
                kv->remove(old);
            }
            writeKVAddress();
            forgetFull(old.getType(), old.getValue());
            // Full values are released after the schema has forgotten them; packed codes hold
            // nothing to release.
            unrefMember(fixture, old.getType(), old.getValue());
            return;
        }
        }
        const R &stored = **this;
        StorageClass old_class;
        std::uint64_t old_value;
        if (where.m_section == Section::POS_VT) {
            old_class = stored.posVT().getType(where.m_position);
            old_value = stored.posVT().getValue(where.m_position);
        } else {
            const XValue item = stored.indexVT().getItem(where.m_position);
            old_class = item.getType();
            old_value = item.getValue();
        }
        auto write = [&](StorageClass sc, std::uint64_t v) {
            R &record = writeRecord();
            if (where.m_section == Section::POS_VT) {
                record.posVT().setItem(where.m_position, sc, v);
            } else {
                record.indexVT().setItem(where.m_position, sc, v);
            }
        };
        if (packed) {
            if (new_class != StorageClass::DELETED && !presentIn(old_value, slot)) {
                return;
            }
            write(StorageClass::PACK_2, clearedWord(old_value));
            forgetPacked(old_value);
            return;
        }
        fixture->onUpdated();
        // A full place keeps its position and takes the new class with value 0.
        write(new_class, 0);
        forgetFull(old_class, old_value);
        unrefMember(fixture, old_class, old_value);
    }

    template <typename R> void ObjectImpl<R>::remove(const swine_ptr<Fixture> &fixture, const char *name)
    {
        requireReadable();
        if (!hasInstance()) {
            removePreInit(name);
            return;
        }
        // Records that span pages are touched early, as in set.
        if (coversManyPages()) {
            touch();
        }
        const MemberID member_id = getClass().findField(name).first;
        if (member_id.empty()) {
            attributeNotFound(name);
        }
        const std::optional<Place> located = locate(member_id);
        if (!located) {
            attributeNotFound(name);
        }
        clear(fixture, *located, StorageClass::DELETED);
        // Clearing in the key-value index leaves the record's bytes alone, so the record is
        // touched for the commit.
        if (located->m_section == Section::KV_INDEX) {
            touch();
        }
    }

    // --- destruction and transactions ---

    template <typename R> void ObjectImpl<R>::forEachStored(const std::function<void(const XValue &item)> &visit) const
    {
        // Visits every stored entry, deleted and undefined ones included. A positional entry's
        // field is the section's first field plus its position.
        const R &record = **this;
        const PosVT &pos_vt = record.posVT();
        const std::uint32_t first = pos_vt.getFirst();
        for (std::uint32_t i = 0; i < pos_vt.size(); ++i) {
            visit(XValue(first + i, pos_vt.getType(i), pos_vt.getValue(i)));
        }
        const IndexVT &index_vt = record.indexVT();
        for (std::uint32_t i = 0; i < index_vt.size(); ++i) {
            visit(index_vt.getItem(i));
        }
        if (KV_Index *kv = tryGetKVIndex()) {
            // A copy: a visitor may run Python code that changes this object,
            // which would leave an iterator over the index dangling.
            std::vector<XValue> items(kv->size());
            // copyItems reports how many items it wrote, and the vector is cut to that count.
            items.resize(kv->copyItems(items.data()));
            for (const XValue &item : items) {
                visit(item);
            }
        }
    }

    template <typename R> void ObjectImpl<R>::dropMembers(const swine_ptr<Fixture> &fixture, Class &cls)
    {
        // Collects the entries that hold a value, then releases each one and removes it from the
        // schema.
        std::vector<XValue> held;
        const R &record = **this;
        const PosVT &pos_vt = record.posVT();
        const std::uint32_t first = pos_vt.getFirst();
        for (std::uint32_t i = 0; i < pos_vt.size(); ++i) {
            if (holdsValue(pos_vt.getType(i))) {
                held.emplace_back(first + i, pos_vt.getType(i), pos_vt.getValue(i));
            }
        }
        const IndexVT &index_vt = record.indexVT();
        for (std::uint32_t i = 0; i < index_vt.size(); ++i) {
            if (holdsValue(index_vt.getItem(i).getType())) {
                held.push_back(index_vt.getItem(i));
            }
        }
        if (KV_Index *kv = tryGetKVIndex()) {
            for (auto it = kv->beginJoin(1); !it.isEnd(it.m_raw); it.increment(it.m_raw)) {
                const XValue &item = *it.deref(it.m_raw);
                if (holdsValue(item.getType())) {
                    held.push_back(item);
                }
            }
        }
        // Released after the walk: dropping a value may delete other objects.
        for (const XValue &item : held) {
            unrefMember(fixture, item.getType(), item.getValue());
            cls.removeFromSchema(item);
        }
    }

    template <typename R> void ObjectImpl<R>::destroy()
    {
        // Destroys the record in this order: tag entries are removed for the class and each base,
        // the members are dropped, the class loses the object's reference, and the index's records
        // go, before the record itself.
        if (hasInstance()) {
            swine_ptr<Fixture> fixture = getFixture();
            std::shared_ptr<Class> cls = m_class;
            // An object opened without a cached class looks it up by the record's class ref.
            if (!cls) {
                auto typed = classFactoryOf(*fixture).getTypeByClassRef((*this)->getClassRef());
                Py_XDECREF(typed.second);
                cls = typed.first;
            }
            const UniqueAddress unique_address = getUniqueAddress();
            // Tag references are the header's first count. Only when some exist is the tag entry
            // removed for each class in the base chain, and only if the module registered that
            // service.
            if ((*this)->header().getRefs().first != 0) {
                if (auto remove_tag = moduleServices().removeTypeTag) {
                    for (Class *c = cls.get(); c; c = c->getBaseClassPtr()) {
                        remove_tag(*fixture, c->getAddress(), unique_address.getValue());
                    }
                }
            }
            dropMembers(fixture, *cls);
            cls->decRef(false);
            // The key-value index's own records go with the object: nothing can
            // reach them once it is gone.
            if (KV_Index *kv = tryGetKVIndex()) {
                kv->destroy();
            }
            m_kv_index.reset();
            // The unique address is saved again so that it still answers after the handle is
            // destroyed.
            m_unique_address = unique_address;
            // The garbage list must not call back into a record that is gone.
            if (m_gc0_registered) {
                m_gc0_registered = 0;
                if (GC0 *gc0 = fixture->getGC0()) {
                    gc0->tryRemove(this);
                }
            }
            m_class.reset();
            Handle::destroy();
        }
        // The handle ends null whether or not a record existed.
        static_cast<Handle &>(*this) = Handle();
    }

    template <typename R> bool ObjectImpl<R>::dropSingleton()
    {
        // Returns false for a class that is not a singleton. Otherwise the singleton link is
        // cleared, the reference taken in postInit is dropped, and decRef's result is returned.
        Class &cls = getClass();
        if (!cls.isSingleton()) {
            return false;
        }
        cls.resetSingleton();
        return this->modify().header().decRef(false);
    }

    template <typename R> void ObjectImpl<R>::commit()
    {
        // Both commit and detach pass on to the class. Commit keeps the cached index and only
        // detaches its handles, while detach drops the index handle so that it is reopened from
        // the record next time.
        if (m_class) {
            m_class->commit();
        }
        if (m_kv_index) {
            m_kv_index->detachHandles();
        }
        vtypeless::detach();
        // Starts a new commit period, so the next change touches the record again.
        m_touched = 0;
    }

    template <typename R> void ObjectImpl<R>::detach()
    {
        if (m_class) {
            m_class->detach();
        }
        m_kv_index.reset();
        vtypeless::detach();
    }

    template <typename R> ObjectLayout ObjectImpl<R>::getLayout() const
    {
        // Lists the storage class of each entry per section, with the field for indexed and
        // key-value entries.
        requireReadable();
        ObjectLayout layout;
        const R &record = **this;
        const PosVT &pos_vt = record.posVT();
        for (std::uint32_t i = 0; i < pos_vt.size(); ++i) {
            layout.m_pos_vt.push_back(pos_vt.getType(i));
        }
        const IndexVT &index_vt = record.indexVT();
        for (std::uint32_t i = 0; i < index_vt.size(); ++i) {
            const XValue item = index_vt.getItem(i);
            layout.m_index_vt.emplace_back(item.getIndex(), item.getType());
        }
        getFieldLayout(layout);
        return layout;
    }

    template <typename R> void ObjectImpl<R>::getFieldLayout(ObjectLayout &layout) const
    {
        if (KV_Index *kv = tryGetKVIndex()) {
            for (auto it = kv->beginJoin(1); !it.isEnd(it.m_raw); it.increment(it.m_raw)) {
                const XValue &item = *it.deref(it.m_raw);
                layout.m_kv_index.emplace_back(item.getIndex(), item.getType());
            }
        }
    }

    template <typename R> bool ObjectImpl<R>::equalKVIndex(const ObjectImpl &other) const
    {
        KV_Index *mine = tryGetKVIndex();
        KV_Index *theirs = other.tryGetKVIndex();
        if (!mine || !theirs) {
            // A missing index counts as equal to an empty one. Example: an object without an index
            // and another with an empty index compare equal.
            return (!mine || mine->size() == 0) && (!theirs || theirs->size() == 0);
        }
        auto a = mine->beginJoin(1);
        auto b = theirs->beginJoin(1);
        // Walks both indexes in step; they are equal only when every pair matches and both end
        // together.
        for (;;) {
            const bool a_end = a.isEnd(a.m_raw);
            const bool b_end = b.isEnd(b.m_raw);
            if (a_end || b_end) {
                return a_end && b_end;
            }
            if (!(*a.deref(a.m_raw) == *b.deref(b.m_raw))) {
                return false;
            }
            a.increment(a.m_raw);
            b.increment(b.m_raw);
        }
    }

    template <typename R> KV_Address ObjectImpl<R>::getKVAddress() const
    {
        // Immutable objects report a null address and type 0.
        if constexpr (has_kv_index) {
            return (*this)->getKVAddress();
        } else {
            return KV_Address();
        }
    }

    template <typename R> std::uint8_t ObjectImpl<R>::getKVType() const
    {
        if constexpr (has_kv_index) {
            return (*this)->getKVType();
        } else {
            return 0;
        }
    }

    // --- traversal ---

    template <typename R> void ObjectImpl<R>::forEachPresent(
        const std::function<bool(std::uint32_t member_id, const XValue &item, std::uint32_t slot)> &visit) const
    {
        // Visits each member that holds a value, with its id rebuilt from field and slot: field 1
        // and slot 5 give 1 * 64 + 5 + 1 = 70, and full members use slot 0. A visitor that returns
        // false stops the walk.
        bool go_on = true;
        forEachStored([&](const XValue &item) {
            if (!go_on || !holdsValue(item.getType())) {
                return;
            }
            const std::uint32_t index = item.getIndex();
            if (item.getType() == StorageClass::PACK_2) {
                // Each present, non-deleted slot of a packed word is visited as a member of its
                // own.
                for (std::uint32_t slot = 0; slot < pack_2::slot_count && go_on; ++slot) {
                    if (presentIn(item.getValue(), slot) && codeIn(item.getValue(), slot) != pack_2::code_deleted) {
                        go_on = visit(index * 64 + slot + 1, item, slot);
                    }
                }
                return;
            }
            go_on = visit(index * 64 + 1, item, 0);
        });
    }

    template <typename R> void ObjectImpl<R>::forAll(const MemberVisitor &visitor) const
    {
        requireReadable();
        swine_ptr<Fixture> fixture = getFixture();
        Class &cls = getClass();
        const AccessFlags access = getNoCacheFlag();
        // Each value is unloaded with the object's no-cache flag and released after the visitor
        // returns, and also when it throws.
        forEachPresent([&](std::uint32_t member_id, const XValue &item, std::uint32_t slot) {
            const Class::Member member = cls.getMember(member_id);
            PyObject *value = unloadMember(fixture, item.getType(), item.getValue(), slot, access);
            bool go_on;
            try {
                go_on = visitor(member.m_name, value);
            } catch (...) {
                Py_XDECREF(value);
                throw;
            }
            Py_XDECREF(value);
            return go_on;
        });
    }

    template <typename R> std::unordered_set<std::string> ObjectImpl<R>::getMemberNames() const
    {
        requireReadable();
        getFixture();
        Class &cls = getClass();
        std::unordered_set<std::string> names;
        // Names come from the class by member id and are gathered in a set, so each name appears
        // once however it is stored.
        forEachPresent([&](std::uint32_t member_id, const XValue &, std::uint32_t) {
            names.insert(cls.getMember(member_id).m_name);
            return true;
        });
        return names;
    }

    template <typename R> bool ObjectImpl<R>::equalTo(const ObjectImpl &other) const
    {
        // Both objects must have records, and neither may be defunct.
        if (!hasInstance() || !other.hasInstance()) {
            THROWF(InputException) << "Object not initialized";
        }
        if (isDefunct() || other.isDefunct()) {
            THROWF(InputException) << "Object does not exist";
        }
        const R &mine = **this;
        const R &theirs = *other;
        // Objects of different classes, by class ref, are never equal.
        if (mine.getClassRef() != theirs.getClassRef()) {
            return false;
        }
        swine_ptr<Fixture> fixture = getFixture();
        swine_ptr<Fixture> other_fixture = other.getFixture();
        // The same record in the same prefix is compared through its sections bytewise and then
        // its index.
        if (fixture->getUUID() == other_fixture->getUUID() && getUniqueAddress() == other.getUniqueAddress()) {
            if (!(mine.posVT() == theirs.posVT()) || !(mine.indexVT() == theirs.indexVT())) {
                return false;
            }
            return equalKVIndex(other);
        }
        Class &cls = getClass();
        bool equal = true;
        // Otherwise each of this object's members is looked up by name in the other object and
        // compared, and the first mismatch stops the walk. Members present only in the other
        // object are not visited.
        forEachPresent([&](std::uint32_t member_id, const XValue &item, std::uint32_t slot) {
            const std::string name = cls.getMember(member_id).m_name;
            const auto [their_id, declared] = other.findField(name.c_str());
            std::optional<std::pair<std::uint32_t, MemberState>> found;
            for (const auto &[id, fidelity] : {their_id.m_first, their_id.m_second}) {
                if (id == 0) {
                    continue;
                }
                MemberState state = other.testMember(fidelity, id);
                // A name deleted in the other object is a mismatch.
                if (state.m_deleted) {
                    equal = false;
                    return false;
                }
                if (state.m_exists) {
                    found.emplace(id, state);
                    break;
                }
            }
            XValue theirs_item(item.getIndex(), StorageClass::NONE, 0);
            std::uint32_t their_member = 0;
            if (found) {
                their_member = found->first;
                theirs_item = XValue(fieldOf(found->first), found->second.m_class, found->second.m_value);
            } else if (!declared) {
                equal = false;
                return false;
            }
            if (item.getType() == StorageClass::PACK_2 && theirs_item.getType() == StorageClass::PACK_2) {
                // Packed values are compared by field, by slot, and by the three bits at 3 * slot
                // in each word; slot 2, for example, reads bits 6 to 8.
                const std::uint32_t their_slot = slotOf(their_member);
                equal = item.getIndex() == theirs_item.getIndex() && slot == their_slot &&
                        ((item.getValue() >> (3 * slot)) & 7) == ((theirs_item.getValue() >> (3 * their_slot)) & 7);
            } else if (item.getIndex() == theirs_item.getIndex() && item.getType() == theirs_item.getType() &&
                       ownsRecord(item.getType())) {
                // Record-owning members match when they share an address or when the record
                // contents read from each prefix are equal.
                equal = item.getValue() == theirs_item.getValue() ||
                        recordContent(*fixture, item.getType(), item.getValue()) ==
                            recordContent(*other_fixture, theirs_item.getType(), theirs_item.getValue());
            } else {
                // Anything else is compared as a whole item, covering field, class and value.
                equal = item == theirs_item;
            }
            return equal;
        });
        return equal;
    }

    // Explicit instantiations of the template for the mutable and the immutable record types,
    // whose method bodies are defined only in this file.
    template class ObjectImpl<o_object>;
    template class ObjectImpl<o_immutable_object>;

}
