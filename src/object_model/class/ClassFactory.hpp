// ClassFactory: a prefix's registry of classes. It finds the stored class of a
// Python memo type (creating it on first use in a writable prefix), loads the
// class at an address or class reference, and knows the Python type bound to a
// class.
//
// o_class_factory, 74 bytes (little-endian, packed):
//    0 u16 0
//    2 u64 name map of variant 0 (type ids)
//   10 u64 name map of variant 1 ("cls:" name [".pkg:" module])
//   18 u64 name map of variant 2 (stays empty)
//   26 u64 name map of variant 3 (stays empty)
//   34 u64 class index (v_bindex of class addresses)
//   42 32  0
//
// Contract:
// - A type with a type id is found by it alone; a type without one by its
//   "cls:" key. Classes are added, never removed.
// - One in-memory Class per stored class and factory.
// - The caches hold Python references: the factory must be destroyed with the
//   interpreter lock obtainable (it takes it to let them go).
// - rollback forgets what was cached since the last flush.
// - No lock of its own: the API lock and the fixture lock serialise its use.
#pragma once

#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/strings/v_map.hpp"
#include "core/python/ModuleServices.hpp"
#include "object_model/class/Class.hpp"
#include "workspace/has_fixture.hpp"

#include <Python.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vln::object_model
{

#pragma pack(push, 1)
    struct o_class_factory
    {
        std::uint16_t m_zero = 0;
        std::uint64_t m_maps[4] = {};
        std::uint64_t m_index = 0;
        std::uint8_t m_reserved[32] = {};
    };
    struct ClassAddress
    {
        std::uint64_t m_value;
        bool operator<(const ClassAddress &other) const { return m_value < other.m_value; }
    };
#pragma pack(pop)
    static_assert(sizeof(o_class_factory) == 74 && sizeof(ClassAddress) == 8);

    // The lookup key of a Python memo type (variants as for a stored class).
    std::optional<std::string> getNameVariant(PyTypeObject *type, const char *type_id, int variant);
    // The type's name and its module (the `__module__` string, absent when it has none).
    std::string getTypeName(PyTypeObject *type);
    std::optional<std::string> getTypeModule(PyTypeObject *type);

    class ClassFactory
    {
    public:
        using NameMap = v_map<std::uint64_t>;
        using ClassIndex = v_bindex<ClassAddress>;
        // {class, Python type (new reference) or null}
        using TypedClass = std::pair<std::shared_ptr<Class>, PyTypeObject *>;

        // A new factory record in the fixture.
        explicit ClassFactory(const swine_ptr<Fixture> &fixture);
        // The factory whose record is at the address.
        ClassFactory(const swine_ptr<Fixture> &fixture, AddressType address);
        ~ClassFactory();

        ClassFactory(const ClassFactory &) = delete;
        ClassFactory &operator=(const ClassFactory &) = delete;

        AddressType getAddress() const { return m_record.getAddress(); }
        swine_ptr<Fixture> getFixture() const { return m_record.getFixture(); }

        std::shared_ptr<Class> tryGetOrCreateType(PyTypeObject *type);
        std::shared_ptr<Class> getOrCreateType(PyTypeObject *type);
        std::shared_ptr<Class> tryGetExistingType(PyTypeObject *type);
        std::shared_ptr<Class> getExistingType(PyTypeObject *type);

        std::optional<TypedClass> tryGetTypeByPtr(AddressType address, PyTypeObject *type = nullptr);
        TypedClass getTypeByPtr(AddressType address, PyTypeObject *type = nullptr);
        TypedClass getTypeByClassRef(std::uint32_t class_ref, PyTypeObject *type = nullptr);

        // New references, possibly null.
        PyTypeObject *getLangType(const Class &cls) const;
        PyTypeObject *getLangType(const TypedClass &typed) const;
        bool hasLangType(const Class &cls) const;

        void forAll(const std::function<void(Class &)> &callback);
        // Binds here every type the head factory has bound, for classes that exist here.
        void copyTypeBindings(const ClassFactory &head);

        void commit(bool is_commit = true);
        void detach();
        void rollback();
        void flush();

        // For tests: the entries of one name map in key order.
        std::vector<std::pair<std::string, std::uint64_t>> getMapEntries(int variant) const;

    private:
        struct CacheEntry
        {
            AddressType m_address = 0;
            std::shared_ptr<Class> m_class;
            PyTypeObject *m_type = nullptr;
        };

        has_fixture<v_object<o_class_factory>> m_record;
        std::unordered_map<PyTypeObject *, std::shared_ptr<Class>> m_type_cache;
        std::unordered_map<AddressType, CacheEntry> m_class_cache;
        std::array<NameMap, 4> m_maps;
        ClassIndex m_index;
        std::vector<PyTypeObject *> m_added_types;
        std::vector<AddressType> m_added_addresses;
        AllocRange m_slot2{0, std::nullopt};

        void openParts(Fixture &fixture);
        std::optional<AddressType> findClassAddress(PyTypeObject *type, const char *type_id) const;
        PyTypeObject *findLangType(const Class &cls) const;
        void bind(CacheEntry &entry, PyTypeObject *type);
        void cacheType(PyTypeObject *type, const std::shared_ptr<Class> &cls);
        void releaseAdded();
    };

}
