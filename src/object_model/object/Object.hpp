// Object: the in-memory side of a mutable memo object, over its stored record
// o_object (layout in o_object.hpp).
//
// Life of an object:
//   pending   no record yet: an ObjectInitializer holds its class (or a class
//             resolver), the members __init__ stages and the counts taken
//             meanwhile; set_prefix (setFixture) may still move it.
//   created   postInit wrote the record in one allocation of its final size;
//             the initializer went back to the pool.
//   expired   the stored object was deleted while this object lived on: no
//             record, no initializer; only the unique address and the memo
//             reference count are kept.
//   defunct   __init__ failed (set by the module), the caller destroys it.
//
// Where a member lives: a pos_vt slot or an index_vt item when the record was
// created with a place for its field index, else an item of the object's
// key-value index (KV_Index). The record keeps the index's address and form
// code; every change of the index rewrites both when either differs, and a held
// handle is reopened whenever it no longer matches what the record keeps. A place once had is kept for the
// life of the record; deleted members stay there with class DELETED (or code 3
// in a PACK_2 slot).
//
// Contract:
// - The record handle is this object's first base, so the garbage list and the
//   memspace's modified list name the object by the handle.
// - Every call runs under the API lock and the interpreter lock; writers hold
//   the prefix's FixtureLock. No lock of its own.
// - Conversions of Python values go through Member (createMember, unloadMember,
//   unrefMember): a value is converted before anything changes, the new value
//   is written before the old one is released.
// - Objects of a closed prefix fail with InternalException "Object is no longer
//   accessible"; an expired object reads as InputException "Object does not exist".
#pragma once

#include "core/memory/AccessOptions.hpp"
#include "core/memory/Address.hpp"
#include "core/memory/swine_ptr.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/object/o_object.hpp"
#include "object_model/value/TypeId.hpp"

#include <cstdint>
#include <functional>
#include <type_traits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

typedef struct _object PyObject;

namespace vln
{
    class KV_Index;
}

namespace vln::object_model
{

    // Where an object's members are stored, for describe().
    struct ObjectLayout
    {
        std::vector<StorageClass> m_pos_vt;
        std::vector<std::pair<std::uint32_t, StorageClass>> m_index_vt;
        std::vector<std::pair<std::uint32_t, StorageClass>> m_kv_index;
    };

    // Over o_object (Object, mutable, with a key-value index) or
    // o_immutable_object (ObjectImmutableImpl: written once by postInit, read
    // afterwards; it has no key-value index, so nothing can be placed after
    // creation outside its fixed sections).
    template <typename RecordT> class ObjectImpl : public v_object<RecordT>
    {
    public:
        static constexpr bool has_kv_index = std::is_same_v<RecordT, o_object>;
        using ClassResolver = ObjectInitializer::ClassResolver;
        using AccessFlags = FlagSet<AccessOptions>;
        using Handle = v_object<RecordT>;
        // (name, value borrowed for the call: forAll releases it afterwards) -> false to stop.
        using MemberVisitor = std::function<bool(const std::string &name, PyObject *value)>;

        // A new object with its class known, or deferred to set_prefix.
        explicit ObjectImpl(std::shared_ptr<Class> cls);
        explicit ObjectImpl(ClassResolver resolver);
        // The stored object at the address (InputException "Invalid UUID or object
        // has been deleted" when none is); its class is `cls` when the class
        // references match, else the one the prefix's class factory loads.
        ObjectImpl(const swine_ptr<Fixture> &fixture, AddressType address, std::shared_ptr<Class> cls = {},
                   AccessFlags access = {});
        // The stored object of a handle opened by unloadStem.
        ObjectImpl(const swine_ptr<Fixture> &fixture, Handle &&stem, std::shared_ptr<Class> cls = {});
        ~ObjectImpl();

        ObjectImpl(const ObjectImpl &) = delete;
        ObjectImpl &operator=(const ObjectImpl &) = delete;

        // Opens a stored object by address and instance id (0: not checked).
        // InputException "Invalid UUID or object has been deleted" when the
        // address is not allocated, holds a record of the other kind (mutable or
        // immutable) or another instance; the try form gives an empty handle instead.
        static Handle unloadStem(const swine_ptr<Fixture> &fixture, AddressType address, std::uint16_t instance_id,
                                 AccessFlags access = {});
        static Handle tryUnloadStem(const swine_ptr<Fixture> &fixture, AddressType address,
                                    std::uint16_t instance_id, AccessFlags access = {});

        // --- identity and prefix ---
        bool hasInstance() const { return !this->isNull(); }
        // InternalException "Object instance does not exist yet (did you forget to
        // use vln.materialized(self) in constructor ?)" before creation.
        AddressType getAddress() const;
        UniqueAddress getUniqueAddress() const;
        swine_ptr<Fixture> getFixture() const;
        Fixture *getFixturePtr() const;
        const std::shared_ptr<Class> &getClassPtr() const;
        Class &getClass() const { return *getClassPtr(); }
        AccessFlags getAccessOptions() const { return vtypeless::getAccessOptions(); }
        AccessFlags getNoCacheFlag() const;

        // --- state ---
        bool isExpired() const { return (m_state & STATE_EXPIRED) != 0; }
        bool isDefunct() const { return (m_state & STATE_DEFUNCT) != 0; }
        void setDefunct() { m_state |= STATE_DEFUNCT; }
        // Keeps the unique address and memo references, drops everything else.
        void setExpired();
        void incMemoRef() { ++m_memo_refs; }
        void decMemoRef() { --m_memo_refs; }
        std::uint32_t getMemoRefs() const { return m_memo_refs; }

        // --- references ---
        void incRef(bool tag);
        // Touches the object, drops one count; true when none remain at all.
        bool decRef(bool tag);
        // References beyond the default type tags.
        bool hasRefs() const;
        bool hasAnyRefs() const;
        bool hasTagRefs() const;

        // --- creation ---
        // Stages an attribute in __init__ (a null value stages its deletion).
        void setPreInit(const char *name, TypeId type_id, PyObject *value);
        // InputException "Attribute not found: " + name when the class has no member.
        void removePreInit(const char *name);
        // Creates the record from what was staged; nothing when it exists.
        void postInit(const swine_ptr<Fixture> &fixture = {});
        // The body of set_prefix: InputException "set_prefix failed: object already
        // initialized" / "...: must be called before initializing any object
        // members"; a singleton already existing there leaves vorlen.BadPrefixError
        // pending (with the UUID of the prefix of the present class) and changes nothing.
        void setFixture(const swine_ptr<Fixture> &fixture);

        // --- members ---
        std::pair<MemberID, bool> findField(const char *name) const;
        // A new reference, or null when the name has no value and is not declared.
        // `default_used` is set when a declared name without a value reads as None.
        PyObject *get(const char *name, bool *default_used = nullptr) const;
        void set(const swine_ptr<Fixture> &fixture, const char *name, TypeId type_id, PyObject *value);
        void remove(const swine_ptr<Fixture> &fixture, const char *name);
        void touch();

        // --- destruction and transactions ---
        void destroy();
        bool dropSingleton();
        void commit();
        void detach();
        ObjectLayout getLayout() const;
        // Appends (field index, storage class) of every key-value item, deleted
        // and packed ones included, to the layout's key-value list.
        void getFieldLayout(ObjectLayout &layout) const;

        // --- traversal ---
        void forAll(const MemberVisitor &visitor) const;
        std::unordered_set<std::string> getMemberNames() const;
        bool equalTo(const ObjectImpl &other) const;
        // The key-value indexes of the two objects hold the same items, all 12
        // bytes of each (no index reads as no items).
        bool equalKVIndex(const ObjectImpl &other) const;
        bool isSingleton() const { return getClass().isSingleton(); }

        // For tests: the key-value index's address as the record keeps it.
        KV_Address getKVAddress() const;
        std::uint8_t getKVType() const;

    private:
        static constexpr std::uint8_t STATE_EXPIRED = 1;
        static constexpr std::uint8_t STATE_DEFUNCT = 2;

        enum class Section : std::uint8_t
        {
            POS_VT,
            INDEX_VT,
            KV_INDEX,
        };

        struct Place
        {
            Section m_section;
            std::uint32_t m_position;
            std::uint32_t m_member_id;
            std::uint32_t m_fidelity;
        };

        struct MemberState
        {
            bool m_found = false;
            bool m_exists = false;
            bool m_deleted = false;
            StorageClass m_class = StorageClass::UNDEFINED;
            std::uint64_t m_value = 0;
        };

        weak_swine_ptr<Fixture> m_fixture;
        std::uint8_t m_gc0_registered = 0;
        std::shared_ptr<Class> m_class;
        std::uint8_t m_state = 0;
        std::uint32_t m_memo_refs = 0;
        std::uint8_t m_touched = 0;
        // Set by writeRecord: whether a member write changed the record itself.
        std::uint8_t m_record_written = 0;
        UniqueAddress m_unique_address;
        mutable std::unique_ptr<KV_Index> m_kv_index;

        void openFrom(const swine_ptr<Fixture> &fixture, std::shared_ptr<Class> cls);
        // created: the record was made now (not opened), see GC0::add.
        void registerGC0(Fixture &fixture, bool created = true);
        void unregisterGC0();
        void requireReadable() const;
        bool coversManyPages() const;

        // The stored class and value at a field index, wherever it lives.
        std::optional<TypedValue> lookup(std::uint32_t index) const;
        MemberState testMember(std::uint32_t fidelity, std::uint32_t member_id) const;
        std::optional<Place> locate(const MemberID &member_id) const;

        // The record mapped for writing, noted in m_record_written.
        RecordT &writeRecord();

        // The open key-value index, or null when the record has none.
        KV_Index *tryGetKVIndex() const;
        // The open index; or, when the record has none, a new one holding `item`
        // (address and code written to the record) and null: the item is stored.
        KV_Index *getOrCreateKVIndex(const XValue &item);
        // Rewrites the record's address and code when the index's differ.
        void writeKVAddress();
        // A member the object did not have, into the key-value index (fidelity 2:
        // `value` is the packed code), counted in the class's statistics.
        void addKVIndexMember(std::uint32_t member_id, std::uint32_t fidelity, StorageClass storage_class,
                              std::uint64_t value);
        // Releases what the object's members hold (fixed tables, then key-value
        // items) and takes them out of the class's statistics.
        void dropMembers(const swine_ptr<Fixture> &fixture, Class &cls);

        void overwrite(const swine_ptr<Fixture> &fixture, const Place &place, StorageClass storage_class,
                       std::uint64_t value);
        // A member the object did not have, at its place in a fixed table when
        // the record has one for its field index, else in the key-value index.
        void addMember(const swine_ptr<Fixture> &fixture, std::uint32_t member_id, std::uint32_t fidelity,
                       StorageClass storage_class, std::uint64_t value);
        void clear(const swine_ptr<Fixture> &fixture, const Place &place, StorageClass new_class);
        void setKVIndex(const swine_ptr<Fixture> &fixture, const XValue &item, std::uint32_t member_id,
                        std::uint32_t fidelity);

        // Visits the present members as (member id, field index, class, value, slot).
        void forEachPresent(
            const std::function<bool(std::uint32_t member_id, const XValue &item, std::uint32_t slot)> &visit) const;
        void forEachStored(const std::function<void(const XValue &item)> &visit) const;
    };

    using Object = ObjectImpl<o_object>;
    using ObjectImmutableImpl = ObjectImpl<o_immutable_object>;
    extern template class ObjectImpl<o_object>;
    extern template class ObjectImpl<o_immutable_object>;

    // The core object behind a memo instance of either kind: storing, counting
    // and releasing a reference to it is the same for both.
    class MemoRef
    {
    public:
        MemoRef() = default;
        MemoRef(Object *object) : m_object(object) {}
        MemoRef(ObjectImmutableImpl *object) : m_immutable(object) {}

        explicit operator bool() const { return m_object || m_immutable; }
        bool isImmutable() const { return m_immutable != nullptr; }

        // f(Object &) or f(ObjectImmutableImpl &); the reference must not be empty.
        template <typename F> decltype(auto) visit(F &&f) const
        {
            return m_object ? f(*m_object) : f(*m_immutable);
        }

    private:
        Object *m_object = nullptr;
        ObjectImmutableImpl *m_immutable = nullptr;
    };

}
