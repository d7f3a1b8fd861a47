// Member: Python values as stored members (a storage class and a 64-bit value)
// and back, and the release of what a member references.
//
// Records members point to, allocated in the owner's prefix:
//   string record (STRING_REF, CALLABLE): packed length L, then L bytes of
//     UTF-8, no terminator (o_base_string); one record per stored str.
//   o_bytes (BYTES): u32 length n, then n bytes.
//   o_long_weak_ref (OBJECT_LONG_WEAK_REF): u64 prefix UUID, u64 unique address.
// Values by class: NONE 0; INT64 the signed value; FP_NUMERIC64 the double's
// bits; BOOLEAN 2 True / 1 False; PACK_2 the 2-bit code (None 0, False 1,
// True 2) for the caller to place in its slot; dates, times and decimals the
// 64-bit packings; OBJECT_REF the object's address (one counted reference);
// OBJECT_WEAK_REF the target's unique address (no count); VLN_CLASS
// (class address << 14) | 0x3FFF (one counted reference on the class).
//
// Contract:
// - Three tables, filled once on first use: converters by TypeId (120 slots),
//   loaders and releasers by storage class (224 slots). Collections add their
//   rows through the register functions before first use of their kind.
// - A failed conversion leaves the owner unchanged; a record already allocated
//   for it stays allocated.
// - Loaders return new references; a conversion the interpreter refuses is an
//   InputException with the loader's text and leaves no Python error pending.
// - Everything runs under the API lock and the interpreter lock; reference
//   changes need the owner's FixtureLock.
// - A stored callable is resolved only from modules already imported
//   (QualifiedName); loading never imports.
#pragma once

#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/value/StorageClass.hpp"
#include "object_model/value/TypeId.hpp"
#include "object_model/value/o_typed_item.hpp"

#include <cstdint>

typedef struct _object PyObject;

namespace vln
{
    class Fixture;
}

namespace vln::object_model
{

    template <typename RecordT> class ObjectImpl;
    class o_object;
    using Object = ObjectImpl<o_object>;
    class MemoRef;
    using AccessFlags = FlagSet<AccessOptions>;

    // OBJECT_REF and OBJECT_WEAK_REF become OBJECT_LONG_WEAK_REF when the memo
    // object behind the value lives in a prefix other than the owner's.
    StorageClass getStorageClass(StorageClass pre_storage_class, const Fixture &owner, PyObject *value);

    // The memo object (mutable or immutable) behind a memo instance or a WeakProxy
    // to one; empty otherwise.
    MemoRef tryGetMemoRef(PyObject *value);

    o_typed_item createMember(const swine_ptr<Fixture> &owner, TypeId type_id, PyObject *value,
                              StorageClass storage_class, AccessFlags access);
    std::uint64_t createMemberValue(const swine_ptr<Fixture> &owner, TypeId type_id, PyObject *value,
                                    StorageClass storage_class, AccessFlags access);
    // Finds the TypeId and the storage class itself (the plain table).
    o_typed_item createMember(const swine_ptr<Fixture> &owner, PyObject *value, AccessFlags access);

    // A new reference; `slot` is used by PACK_2 only.
    PyObject *unloadMember(const swine_ptr<Fixture> &owner, StorageClass storage_class, std::uint64_t value,
                           std::uint32_t slot, AccessFlags access);

    void unrefMember(const swine_ptr<Fixture> &owner, StorageClass storage_class, std::uint64_t value);

    // InputException "Unable to create a reference to a scoped type from a
    // different prefix: " + name when the memo type `type` may not be stored in
    // `owner` (its declared prefix is another one); nothing changes.
    void checkTypeReference(const swine_ptr<Fixture> &owner, PyObject *type);

    // Whether two stored members hold the same value, without loading either:
    // the same class and word, or, for the classes whose member owns a record
    // (every owner keeps its own copy of a string or bytes), records of equal
    // contents.
    bool sameStoredValue(Fixture &a_owner, StorageClass a_class, std::uint64_t a_value, Fixture &b_owner,
                         StorageClass b_class, std::uint64_t b_value);

    // Creates a memo instance's object in the fixture when it has none yet.
    // InputException "Unable to materialize non-memo object" for other values.
    void materialize(const swine_ptr<Fixture> &fixture, PyObject *value);

    // Rows added by the collections (and the serialized query results).
    using MemberConverter = std::uint64_t (*)(const swine_ptr<Fixture> &owner, PyObject *value,
                                              StorageClass storage_class, AccessFlags access);
    using MemberLoader = PyObject *(*)(const swine_ptr<Fixture> &owner, std::uint64_t value, std::uint32_t slot,
                                       AccessFlags access);
    using MemberReleaser = void (*)(const swine_ptr<Fixture> &owner, std::uint64_t value);
    void registerMemberConverter(TypeId type_id, MemberConverter converter);
    void registerMemberLoader(StorageClass storage_class, MemberLoader loader);
    void registerMemberReleaser(StorageClass storage_class, MemberReleaser releaser);
    // Whether stored members of the class can be loaded and released in this process.
    bool hasMemberLoader(StorageClass storage_class);

}
