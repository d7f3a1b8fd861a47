/*
 * Maps memo Python types to the class records stored in one prefix, and opens those records as
 * shared Class objects. Four name maps, one per name variant, lead from a type's keys to a class
 * address, and the class index lists every address the factory made. Lookups try the type cache
 * first, then the name maps, then open the record through tryGetTypeByPtr, which fills the address
 * cache. m_added_types and m_added_addresses record what was added since the last flush or
 * rollback: flush keeps those additions, and rollback removes them from both caches.
 */
#include "object_model/class/ClassFactory.hpp"

#include "core/memory/SlotAllocator.hpp"
#include "core/utils/Exceptions.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"

namespace vln::object_model
{

    namespace
    {
        // One name map per variant. getNameVariant below gives no key for variants 2 and 3, so
        // this file never inserts into maps 2 and 3.
        constexpr int VARIANTS = 4;

        // Bit 0 of info.flags becomes no_default_tags and bit 2 becomes immutable. Bit 1 is not a
        // class flag; setNoCache reads it instead. Example: a singleton with info.flags 5 gives 1
        // | 2 | 4 = 7.
        std::uint32_t classFlagsOf(const python::MemoTypeInfo &info)
        {
            std::uint32_t flags = 0;
            if (info.singleton) {
                flags |= std::uint32_t(ClassFlags::singleton);
            }
            if (info.flags & 1) {
                flags |= std::uint32_t(ClassFlags::no_default_tags);
            }
            if (info.flags & 4) {
                flags |= std::uint32_t(ClassFlags::immutable);
            }
            return flags;
        }

        python::MemoTypeInfo infoOf(PyTypeObject *type)
        {
            python::MemoTypeInfo info;
            python::getMemoTypeInfo(type, info);
            return info;
        }

        // The pointer lives only as long as the optional it came from, and is null when the
        // optional is empty.
        const char *cstr(const std::optional<std::string> &text) { return text ? text->c_str() : nullptr; }
    }

    std::string getTypeName(PyTypeObject *type) { return type->tp_name; }

    std::optional<std::string> getTypeModule(PyTypeObject *type) { return python::PyToolkit::getModuleName(type); }

    // Checks the range 0..3, answers none for variants 2 and 3, and builds variants 0 and 1 from
    // the type's name and module. Example: with no type id, variant 1 is "cls:" plus the name,
    // followed by ".pkg:" and the module when there is one.
    std::optional<std::string> getNameVariant(PyTypeObject *type, const char *type_id, int variant)
    {
        if (variant < 0 || variant >= VARIANTS) {
            THROWF(InputException) << "Invalid type name variant id: " << variant;
        }
        if (variant > 1) {
            return std::nullopt;
        }
        std::optional<std::string> id;
        if (type_id) {
            id = type_id;
        }
        return getNameVariant(id, getTypeName(type), getTypeModule(type), variant);
    }

    // The maps and the index are created first so that the new record stores their nonzero
    // addresses. openParts throws on a zero address.
    ClassFactory::ClassFactory(const swine_ptr<Fixture> &fixture) : m_record(fixture)
    {
        Fixture &fx = *fixture;
        o_class_factory record;
        for (int i = 0; i < VARIANTS; ++i) {
            NameMap map(new_instance, fx);
            record.m_maps[i] = map.getAddress();
        }
        ClassIndex index(fx);
        record.m_index = index.getAddress();
        static_cast<v_object<o_class_factory> &>(m_record) = v_object<o_class_factory>(new_instance, fx, {}, record);
        openParts(fx);
    }

    ClassFactory::ClassFactory(const swine_ptr<Fixture> &fixture, AddressType address)
        : m_record(fixture, *fixture, address)
    {
        openParts(*fixture);
    }

    // References are dropped only when the GIL was obtained and objects may be released; otherwise
    // the containers are cleared and the references are kept. Each key of the type cache holds one
    // reference, each cached entry's type holds one, and each item of m_added_types holds one.
    ClassFactory::~ClassFactory()
    {
        auto gil = python::PyToolkit::ensureGIL();
        const bool release = gil && python::PyToolkit::canReleaseObjects();
        if (release) {
            for (auto &[type, cls] : m_type_cache) {
                Py_DECREF(type);
            }
        }
        m_type_cache.clear();
        for (auto &[address, entry] : m_class_cache) {
            if (release) {
                Py_XDECREF(entry.m_type);
            }
        }
        m_class_cache.clear();
        if (release) {
            for (PyTypeObject *type : m_added_types) {
                Py_DECREF(type);
            }
        }
        m_added_types.clear();
    }

    // m_slot2 bounds the addresses that tryGetTypeByPtr will open and converts class references to
    // addresses.
    void ClassFactory::openParts(Fixture &fixture)
    {
        const o_class_factory &record = *m_record;
        for (int i = 0; i < VARIANTS; ++i) {
            if (record.m_maps[i] == 0) {
                THROWF(InternalException) << "Use of the uninitialized v_object";
            }
            m_maps[i] = NameMap(mptr(fixture, record.m_maps[i]));
        }
        if (record.m_index == 0) {
            THROWF(InternalException) << "Use of the uninitialized v_object";
        }
        m_index = ClassIndex(mptr(fixture, record.m_index));
        m_slot2 = fixture.getSlotAllocator()->getRange(Class::SLOT);
    }

    // The variants are tried in order and the first hit wins. A variant without a key is skipped,
    // so a type with no type id starts at variant 1.
    std::optional<AddressType> ClassFactory::findClassAddress(PyTypeObject *type, const char *type_id) const
    {
        for (int i = 0; i < VARIANTS; ++i) {
            const std::optional<std::string> key = getNameVariant(type, type_id, i);
            if (!key) {
                continue;
            }
            std::uint64_t address = 0;
            if (m_maps[i].findValue(key->c_str(), address)) {
                return address;
            }
            if (i == 0) {
                // A type with a type id is found by it alone.
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // Asks the Python side for a registered memo type under each of the class's keys, in variant
    // order.
    PyTypeObject *ClassFactory::findLangType(const Class &cls) const
    {
        for (int i = 0; i < VARIANTS; ++i) {
            if (const auto key = cls.getNameVariant(i)) {
                if (PyTypeObject *type = python::findMemoType(key->c_str())) {
                    return type;
                }
            }
        }
        return nullptr;
    }

    // Takes the reference that entry.m_type keeps. It also copies the type's init vars and
    // no-cache bit into the class, so a class opened from its address gets these when it meets its
    // type.
    void ClassFactory::bind(CacheEntry &entry, PyTypeObject *type)
    {
        Py_INCREF(type);
        entry.m_type = type;
        const python::MemoTypeInfo info = infoOf(type);
        entry.m_class->setInitVars(info.init_vars);
        entry.m_class->setNoCache(info.flags);
    }

    // Each call also takes one reference recorded in m_added_types, which releaseAdded later
    // drops. Example: a type cached twice before a flush holds 1 + 2 references, and 1 once the
    // flush is done.
    void ClassFactory::cacheType(PyTypeObject *type, const std::shared_ptr<Class> &cls)
    {
        // The cache holds its key: a type that died while keyed here would hand
        // its class to the next type allocated at the same address.
        auto [it, added] = m_type_cache.try_emplace(type, cls);
        if (added) {
            Py_INCREF(type);
        } else {
            it->second = cls;
        }
        Py_INCREF(type);
        m_added_types.push_back(type);
    }

    // An empty result means the type is not stored and the prefix is not read_write. The base type
    // is resolved first, possibly creating it, so the new class can point at it.
    std::shared_ptr<Class> ClassFactory::tryGetOrCreateType(PyTypeObject *type)
    {
        if (python::isMemoBaseType(type)) {
            THROWF(InputException) << "Cannot create MemoBase type";
        }
        if (auto it = m_type_cache.find(type); it != m_type_cache.end()) {
            return it->second;
        }
        const python::MemoTypeInfo info = infoOf(type);
        std::shared_ptr<Class> cls;
        if (auto found = findClassAddress(type, cstr(info.type_id))) {
            TypedClass typed = getTypeByPtr(*found, type);
            // Drops the type reference that getTypeByPtr returns, since only the class is kept.
            Py_XDECREF(typed.second);
            cls = std::move(typed.first);
        } else {
            swine_ptr<Fixture> fixture = m_record.getFixture();
            if (fixture->getAccessType() != AccessType::read_write) {
                return {};
            }
            std::shared_ptr<Class> base;
            if (info.base) {
                base = getOrCreateType(info.base);
            }
            cls = std::make_shared<Class>(fixture, getTypeName(type), getTypeModule(type), cstr(info.type_id),
                                          cstr(info.prefix_name), info.init_vars, classFlagsOf(info), base);
            // The factory's own object reference to the class it created.
            cls->incRef(false);
            const AddressType address = cls->getAddress();
            // Registers every key the type yields, together with the index entry and a cache entry
            // holding one type reference. The address is recorded so that rollback can drop the
            // cache entry.
            for (int i = 0; i < VARIANTS; ++i) {
                if (const auto key = getNameVariant(type, cstr(info.type_id), i)) {
                    m_maps[i].insert(key->c_str(), address);
                }
            }
            m_index.insert(ClassAddress{address});
            Py_INCREF(type);
            m_class_cache[address] = CacheEntry{address, cls, type};
            m_added_addresses.push_back(address);
            cls->setNoCache(info.flags);
        }
        cacheType(type, cls);
        return cls;
    }

    // When found, the class comes from make_shared or from getTypeByPtr, which throws rather than
    // returning empty. An empty result therefore comes only from the access check, which is
    // repeated here before the exception.
    std::shared_ptr<Class> ClassFactory::getOrCreateType(PyTypeObject *type)
    {
        if (auto cls = tryGetOrCreateType(type)) {
            return cls;
        }
        swine_ptr<Fixture> fixture = m_record.getFixture();
        assureAccessType(*fixture, AccessType::read_write);
        THROWF(InternalException) << "Cannot create class: " << getTypeName(type);
        return {};
    }

    // Never creates anything. A stored class found by name is cached under this type for later
    // calls.
    std::shared_ptr<Class> ClassFactory::tryGetExistingType(PyTypeObject *type)
    {
        if (auto it = m_type_cache.find(type); it != m_type_cache.end()) {
            return it->second;
        }
        const python::MemoTypeInfo info = infoOf(type);
        const auto address = findClassAddress(type, cstr(info.type_id));
        if (!address) {
            return {};
        }
        TypedClass typed = getTypeByPtr(*address, type);
        Py_XDECREF(typed.second);
        cacheType(type, typed.first);
        return typed.first;
    }

    std::shared_ptr<Class> ClassFactory::getExistingType(PyTypeObject *type)
    {
        if (auto cls = tryGetExistingType(type)) {
            return cls;
        }
        THROWF(InputException) << "Class not found: " << getTypeName(type);
        return {};
    }

    // Returns the class and a new reference to its bound type (possibly null), which the caller
    // must release. A record that has not been seen before is opened only if it lies inside slot
    // 2, is allocated with at least 78 bytes, and is listed in the index. Its base classes are
    // loaded through getTypeByClassRef and so come from this cache too.
    std::optional<ClassFactory::TypedClass> ClassFactory::tryGetTypeByPtr(AddressType address, PyTypeObject *type)
    {
        auto it = m_class_cache.find(address);
        if (it == m_class_cache.end()) {
            swine_ptr<Fixture> fixture = m_record.getFixture();
            std::size_t size = 0;
            // Only a live class record of slot 2 may be opened as a class, and only
            // one the factory made: other records share the slot.
            ClassAddress key{address};
            if (address < m_slot2.m_begin || (m_slot2.m_end && address >= *m_slot2.m_end) ||
                !fixture->isAllocated(address, &size) || size < sizeof(o_class) || !m_index.findOne(key)) {
                return std::nullopt;
            }
            auto cls = std::make_shared<Class>(fixture, address, [this](std::uint32_t ref) {
                return getTypeByClassRef(ref).first;
            });
            it = m_class_cache.emplace(address, CacheEntry{address, cls, nullptr}).first;
            m_added_addresses.push_back(address);
            // With no type given, only a newly opened class is matched by name. An entry that
            // already exists keeps whatever type it has.
            if (!type) {
                if (PyTypeObject *found = findLangType(*cls)) {
                    bind(it->second, found);
                }
            }
        }
        CacheEntry &entry = it->second;
        // The first type passed for an entry opened without one becomes its bound type.
        if (type && !entry.m_type) {
            bind(entry, type);
        }
        Py_XINCREF(entry.m_type);
        return TypedClass{entry.m_class, entry.m_type};
    }

    ClassFactory::TypedClass ClassFactory::getTypeByPtr(AddressType address, PyTypeObject *type)
    {
        auto typed = tryGetTypeByPtr(address, type);
        if (!typed) {
            THROWF(InputException) << "Class not found: " << address;
        }
        return *typed;
    }

    // Reverses classRef. Example: a slot start of 4096 and reference 1 give address 4096.
    ClassFactory::TypedClass ClassFactory::getTypeByClassRef(std::uint32_t class_ref, PyTypeObject *type)
    {
        return getTypeByPtr(m_slot2.m_begin + class_ref - 1, type);
    }

    // Returns a new reference, or null when the class has no bound type. Only classes in the
    // address cache are known here.
    PyTypeObject *ClassFactory::getLangType(const Class &cls) const
    {
        auto it = m_class_cache.find(cls.getAddress());
        if (it == m_class_cache.end()) {
            THROWF(InternalException) << "Class not found: " << cls.getName();
        }
        Py_XINCREF(it->second.m_type);
        return it->second.m_type;
    }

    PyTypeObject *ClassFactory::getLangType(const TypedClass &typed) const
    {
        if (typed.second) {
            Py_INCREF(typed.second);
            return typed.second;
        }
        if (!typed.first) {
            THROWF(InputException) << "Class not found";
        }
        return getLangType(*typed.first);
    }

    bool ClassFactory::hasLangType(const Class &cls) const
    {
        auto it = m_class_cache.find(cls.getAddress());
        return it != m_class_cache.end() && it->second.m_type != nullptr;
    }

    // Map 1 receives a key for every class this factory creates. The addresses are gathered before
    // any class is opened, so the walk over the map ends before any callback runs.
    void ClassFactory::forAll(const std::function<void(Class &)> &callback)
    {
        std::vector<AddressType> addresses;
        for (auto node = m_maps[1].first(); !m_maps[1].isEnd(node); node = NameMap::next(node)) {
            addresses.push_back(NameMap::valueOf(node));
        }
        for (AddressType address : addresses) {
            TypedClass typed = getTypeByPtr(address);
            Py_XDECREF(typed.second);
            callback(*typed.first);
        }
    }

    // Binds each type known to the head factory to the class at the same address here, as long as
    // this index lists that address. Entries that already have a type keep it.
    void ClassFactory::copyTypeBindings(const ClassFactory &head)
    {
        for (const auto &[type, cls] : head.m_type_cache) {
            ClassAddress address{cls->getAddress()};
            if (m_index.findOne(address)) {
                TypedClass typed = getTypeByPtr(address.m_value, type);
                Py_XDECREF(typed.second);
            }
        }
    }

    // Does nothing unless is_commit. Classes are committed before the maps, and the index and the
    // record are then detached.
    void ClassFactory::commit(bool is_commit)
    {
        if (!is_commit) {
            return;
        }
        for (auto &[address, entry] : m_class_cache) {
            entry.m_class->commit();
        }
        for (auto &map : m_maps) {
            map.commit();
        }
        m_index.detach();
        m_record.detach();
    }

    void ClassFactory::detach()
    {
        for (auto &map : m_maps) {
            map.detach();
        }
        m_index.detach();
        for (auto &[address, entry] : m_class_cache) {
            entry.m_class->detach();
        }
        m_record.detach();
    }

    // Drops only the per-call references from cacheType. The type cache keeps the reference held
    // by each key.
    void ClassFactory::releaseAdded()
    {
        for (PyTypeObject *type : m_added_types) {
            Py_DECREF(type);
        }
        m_added_types.clear();
        m_added_addresses.clear();
    }

    // Schemas of every cached class are rolled back. m_added_types may list a type more than once,
    // but erase succeeds only the first time, so the key's reference is dropped once. Entries for
    // addresses added since the last flush lose their type reference and are removed.
    void ClassFactory::rollback()
    {
        for (auto &[address, entry] : m_class_cache) {
            entry.m_class->rollbackSchema();
        }
        for (PyTypeObject *type : m_added_types) {
            if (m_type_cache.erase(type) != 0) {
                Py_DECREF(type);
            }
        }
        for (AddressType address : m_added_addresses) {
            auto it = m_class_cache.find(address);
            if (it != m_class_cache.end()) {
                Py_XDECREF(it->second.m_type);
                m_class_cache.erase(it);
            }
        }
        releaseAdded();
    }

    // Makes the additions permanent by forgetting them, then flushes each cached class's schema.
    void ClassFactory::flush()
    {
        releaseAdded();
        for (auto &[address, entry] : m_class_cache) {
            entry.m_class->flushSchema();
        }
    }

    // Lists each key and address of one name map in map order, for inspection.
    std::vector<std::pair<std::string, std::uint64_t>> ClassFactory::getMapEntries(int variant) const
    {
        std::vector<std::pair<std::string, std::uint64_t>> entries;
        const NameMap &map = m_maps.at(std::size_t(variant));
        for (auto node = map.first(); !map.isEnd(node); node = NameMap::next(node)) {
            entries.emplace_back(std::string(NameMap::keyOf(node)), NameMap::valueOf(node));
        }
        return entries;
    }

}
