/*
 * Converts Python values into the 64-bit words that members store, turns such words back into
 * Python objects, and releases whatever a member owns. Three tables, filled once on first use and
 * extensible through the register functions, drive this: converters by TypeId, loaders and
 * releasers by StorageClass. createMember picks a type id and storage class and converts,
 * unloadMember dispatches on the storage class, and unrefMember runs the class's releaser if it
 * has one. Integers, floats, booleans and packed dates live in the word itself. Strings, bytes,
 * callables and long weak references get a record of their own whose address is the word, while
 * memo objects and classes are held as counted references.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "object_model/value/Member.hpp"

#include "core/collections/strings/o_base_string.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/python/DateTimePacking.hpp"
#include "core/python/ModuleServices.hpp"
#include "core/python/PythonErrorPending.hpp"
#include "core/python/QualifiedName.hpp"
#include "core/python/TypeId.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/vtypeless.hpp"
#include "workspace/GC0.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/Object.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace vln::object_model
{

    namespace
    {
        using python::moduleServices;

        // Converters are indexed by TypeId and the other two tables by StorageClass; lookups
        // compare against these bounds before indexing.
        constexpr std::size_t CONVERTER_SLOTS = 120;
        constexpr std::size_t CLASS_SLOTS = 224;

        struct Tables
        {
            std::array<MemberConverter, CONVERTER_SLOTS> converters{};
            std::array<MemberLoader, CLASS_SLOTS> loaders{};
            std::array<MemberReleaser, CLASS_SLOTS> releasers{};
        };

        // Declared ahead because the table filling below names the converters and loaders defined
        // between here and there.
        Tables &tables();

        // --- helpers ---

        [[noreturn]] void failWith(const char *message)
        {
            // Any pending Python error is cleared so that the C++ exception is the only report of
            // the failure.
            PyErr_Clear();
            THROWF(InputException) << message;
            __builtin_unreachable();
        }

        // The interpreter refused a conversion: its own error (OverflowError for an
        // int outside 64 bits, UnicodeEncodeError, ...) is what the caller sees.
        [[noreturn]] void failWithPythonError()
        {
            // A conversion that failed without setting a Python error is still reported, as an
            // InputException.
            if (!PyErr_Occurred()) {
                THROWF(InputException) << "Unknown Python error";
            }
            throw PythonErrorPending();
        }

        PyObject *checked(PyObject *result, const char *message)
        {
            if (!result) {
                failWith(message);
            }
            return result;
        }

        // Bytes of a new record of `size` bytes in the owner's prefix, valid while
        // the handle keeps them mapped.
        std::pair<AddressType, std::byte *> allocRecord(Fixture &owner, std::size_t size, AccessFlags access,
                                                       vtypeless &handle)
        {
            // The address is read from the handle after initNew, and the bytes stay writable only
            // while the caller keeps that handle.
            void *bytes = handle.initNew(owner, size, access);
            return {handle.getAddress(), static_cast<std::byte *>(bytes)};
        }

        const std::byte *readRecord(Fixture &owner, AddressType address, vtypeless &handle)
        {
            // Replaces whatever the caller's handle mapped before; the returned pointer lives as
            // long as that handle.
            handle = vtypeless(owner, address);
            return static_cast<const std::byte *>(handle.getData());
        }

        // The largest value whose record (value bytes plus `overhead(size)` bytes
        // of its own header) one allocation of the owner's prefix can hold.
        template <typename Overhead> std::uint64_t largestStorable(Fixture &owner, Overhead overhead)
        {
            // Without a meta allocator there is no limit to enforce.
            const MetaAllocator *meta = owner.getMetaAllocator();
            if (!meta) {
                return std::numeric_limits<std::uint64_t>::max();
            }
            const std::uint64_t max_record = meta->getLargestAlloc();
            // An allocation no larger than its own overhead holds no value at all.
            if (max_record <= overhead(max_record)) {
                return 0;
            }
            // Finds the largest s with s + overhead(s) <= max_record. It starts below the answer,
            // since overhead(max_record) is at least overhead(s) for the overheads used here, and
            // steps up. With a constant overhead of 4 and a largest allocation of 1000, it starts
            // at 996, and 997 + 4 > 1000 stops it there.
            std::uint64_t size = max_record - overhead(max_record);
            while (size + 1 + overhead(size + 1) <= max_record) {
                ++size;
            }
            return size;
        }

        // A value too large for any allocation is the caller's input, refused before
        // anything is allocated, in the caller's terms: the allocator would refuse
        // it deep down, in its own.
        template <typename Overhead> void requireStorable(Fixture &owner, std::uint64_t size, Overhead overhead)
        {
            const std::uint64_t largest = largestStorable(owner, overhead);
            if (size > largest) {
                THROWF(InputException) << "value of " << size << " bytes exceeds the largest storable value ("
                                       << largest << " bytes)";
            }
        }

        std::uint64_t stringOverhead(std::uint64_t size)
        {
            // The size is clamped to the u32 range before lengthBytes, so values past 4 GiB are
            // measured as the widest length field.
            return o_base_string::lengthBytes(std::uint32_t(std::min<std::uint64_t>(size, 0xFFFFFFFFu)));
        }

        std::uint64_t writeString(Fixture &owner, std::string_view text, AccessFlags access)
        {
            // The limit is checked before measure and allocation, so an oversized string fails in
            // the caller's terms and nothing is allocated.
            requireStorable(owner, text.size(), stringOverhead);
            vtypeless handle;
            auto [address, bytes] = allocRecord(owner, o_base_string::measure(text), access, handle);
            o_base_string::write(bytes, text);
            return address;
        }

        // The text of a string record; its stored length is checked against the
        // allocation the handle measured when it mapped the record.
        std::string_view readString(Fixture &owner, AddressType address, vtypeless &handle)
        {
            const std::byte *record = readRecord(owner, address, handle);
            return o_base_string::checkedView(record, handle.knownSize(), "string record", address);
        }

        MemoRef requireMemoObject(PyObject *value)
        {
            MemoRef object = tryGetMemoRef(value);
            if (!object) {
                THROWF(InputException) << "Expected a memo object";
            }
            return object;
        }

        // --- converters ---

        std::uint64_t convertNone(const swine_ptr<Fixture> &, PyObject *, StorageClass, AccessFlags) { return 0; }

        std::uint64_t convertInt(const swine_ptr<Fixture> &, PyObject *value, StorageClass, AccessFlags)
        {
            // PyLong_AsLongLong returns -1 both for a real -1 and for an error; only a pending
            // error marks failure, so -1 itself is stored. The word is the two's-complement
            // pattern, which loadInt casts back.
            const long long result = PyLong_AsLongLong(value);
            if (result == -1 && PyErr_Occurred()) {
                failWithPythonError();
            }
            return std::uint64_t(result);
        }

        std::uint64_t convertFloat(const swine_ptr<Fixture> &, PyObject *value, StorageClass, AccessFlags)
        {
            // The same -1.0 ambiguity as for integers; the double's bit pattern is the word, and
            // loadFloat copies it back unchanged.
            const double number = PyFloat_AsDouble(value);
            if (number == -1.0 && PyErr_Occurred()) {
                failWithPythonError();
            }
            std::uint64_t bits;
            std::memcpy(&bits, &number, sizeof(bits));
            return bits;
        }

        std::uint64_t convertString(const swine_ptr<Fixture> &owner, PyObject *value, StorageClass, AccessFlags access)
        {
            Py_ssize_t size = 0;
            // The UTF-8 buffer belongs to the str object and is copied into the new record before
            // this returns.
            const char *utf8 = PyUnicode_AsUTF8AndSize(value, &size);
            if (!utf8) {
                failWithPythonError();
            }
            return writeString(*owner, std::string_view(utf8, std::size_t(size)), access);
        }

        std::uint64_t convertBytes(const swine_ptr<Fixture> &owner, PyObject *value, StorageClass, AccessFlags access)
        {
            char *data = nullptr;
            Py_ssize_t size = 0;
            if (PyBytes_AsStringAndSize(value, &data, &size) < 0) {
                failWithPythonError();
            }
            // The length word is u32, so larger objects are refused before the storable-size
            // check.
            if (std::uint64_t(size) > 0xFFFFFFFFu) {
                THROWF(InputException) << "Bytes too long to store: " << size;
            }
            requireStorable(*owner, std::uint64_t(size), [](std::uint64_t) -> std::uint64_t { return 4; });
            vtypeless handle;
            // Record layout: a 4-byte length, then the data; b"abc" takes 7 bytes, and empty bytes
            // take 4.
            auto [address, bytes] = allocRecord(*owner, 4 + std::size_t(size), access, handle);
            const std::uint32_t length = std::uint32_t(size);
            std::memcpy(bytes, &length, 4);
            std::memcpy(bytes + 4, data, std::size_t(size));
            return address;
        }

        std::uint64_t convertBool(const swine_ptr<Fixture> &, PyObject *value, StorageClass, AccessFlags)
        {
            // True is stored as 2 and anything else as 1, so no stored boolean is 0; loadBool
            // gives True only for 2.
            return value == Py_True ? 2 : 1;
        }

        template <std::uint64_t (*PACK)(PyObject *)>
        std::uint64_t convertPacked(const swine_ptr<Fixture> &, PyObject *value, StorageClass, AccessFlags)
        {
            return PACK(value);
        }

        std::uint64_t convertCallable(const swine_ptr<Fixture> &owner, PyObject *value, StorageClass,
                                      AccessFlags access)
        {
            // Stored by fully qualified name, which loadCallable resolves again when the member is
            // read.
            return writeString(*owner, python::getFullyQualifiedName(value), access);
        }

        template <typename Core> std::uint64_t longWeakRef(Fixture &owner, const Core &target, AccessFlags access)
        {
            swine_ptr<Fixture> target_fixture = target.getFixture();
            const std::uint64_t unique_address = target.getUniqueAddress().getValue();
            vtypeless handle;
            // A record of its own holds the target fixture's UUID and the target's unique address,
            // so the member can find the object across prefixes.
            auto [address, bytes] = allocRecord(owner, sizeof(o_long_weak_ref), access, handle);
            new (bytes) o_long_weak_ref(target_fixture->getUUID(), unique_address);
            return address;
        }

        std::uint64_t convertMemo(const swine_ptr<Fixture> &owner, PyObject *value, StorageClass storage_class,
                                  AccessFlags access)
        {
            (void)storage_class;
            return requireMemoObject(value).visit([&](auto &object) -> std::uint64_t {
                swine_ptr<Fixture> fixture = object.getFixture();
                // The same prefix gives a counted reference (the object's address plus one count),
                // while another prefix gives a long weak reference record with no count.
                if (fixture->getUUID() != owner->getUUID()) {
                    // No count across prefixes: the caller has refined the class already.
                    return longWeakRef(*owner, object, access);
                }
                const AddressType address = object.getAddress();
                object.incRef(false);
                return address;
            });
        }

        std::uint64_t convertWeakProxy(const swine_ptr<Fixture> &owner, PyObject *value, StorageClass storage_class,
                                       AccessFlags access)
        {
            return requireMemoObject(value).visit([&](auto &object) -> std::uint64_t {
                // A proxy stores either a long weak reference record or, within one prefix, the
                // object's unique address directly as the word, without any count.
                if (storage_class == StorageClass::OBJECT_LONG_WEAK_REF) {
                    return longWeakRef(*owner, object, access);
                }
                return object.getUniqueAddress().getValue();
            });
        }

        std::uint64_t convertMemoType(const swine_ptr<Fixture> &owner, PyObject *value, StorageClass, AccessFlags)
        {
            auto *type = reinterpret_cast<PyTypeObject *>(value);
            checkTypeReference(owner, value);
            ClassFactory &factory = owner->getResources().select<ClassFactory>();
            std::shared_ptr<Class> cls = factory.tryGetExistingType(type);
            // The fixture lock is taken only when the class has to be created, not for an existing
            // lookup.
            if (!cls) {
                FixtureLock lock(owner);
                cls = factory.getOrCreateType(type);
            }
            cls->incRef(false);
            // The class address is shifted past 14 bits with all of those bits set; loadClass and
            // releaseClass recover the address with >> 14. An address of 0x40 is stored as
            // 0x103FFF.
            return (std::uint64_t(cls->getAddress()) << 14) | 0x3FFF;
        }

    }

    void checkTypeReference(const swine_ptr<Fixture> &owner, PyObject *value)
    {
        auto *type = reinterpret_cast<PyTypeObject *>(value);
        python::MemoTypeInfo info;
        // Only types with memo info and a prefix name are restricted; their prefix name must equal
        // the owner's.
        if (python::getMemoTypeInfo(type, info) && info.prefix_name &&
            *info.prefix_name != owner->getPrefixName().raw()) {
            THROWF(InputException) << "Unable to create a reference to a scoped type from a different prefix: "
                                   << getTypeName(type);
        }
    }

    namespace
    {
        // --- loaders ---

        PyObject *loadNone(const swine_ptr<Fixture> &, std::uint64_t, std::uint32_t, AccessFlags)
        {
            return Py_NewRef(Py_None);
        }

        PyObject *loadString(const swine_ptr<Fixture> &owner, std::uint64_t value, std::uint32_t, AccessFlags)
        {
            // Opened in place: every str attribute read comes here.
            const vtypeless handle(*owner, value);
            // The record is read against the handle's known size, so a stored length past the
            // allocation is rejected by checkedView instead of being read.
            const auto *record = static_cast<const std::byte *>(handle.getData());
            std::string_view text = o_base_string::checkedView(record, handle.knownSize(), "string record", value);
            return checked(PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), nullptr),
                           "Failed to convert to string");
        }

        PyObject *loadInt(const swine_ptr<Fixture> &, std::uint64_t value, std::uint32_t, AccessFlags)
        {
            // Casts back to signed, undoing the bit copy in convertInt: a stored
            // 0xFFFFFFFFFFFFFFFF loads as -1.
            return PyLong_FromLongLong(static_cast<long long>(value));
        }

        PyObject *loadFloat(const swine_ptr<Fixture> &, std::uint64_t value, std::uint32_t, AccessFlags)
        {
            double number;
            std::memcpy(&number, &value, sizeof(number));
            return PyFloat_FromDouble(number);
        }

        template <PyObject *(*UNPACK)(std::uint64_t), const char *MESSAGE>
        PyObject *loadPacked(const swine_ptr<Fixture> &, std::uint64_t value, std::uint32_t, AccessFlags)
        {
            // A null result from the unpacker becomes an InputException with this loader's own
            // message.
            return checked(UNPACK(value), MESSAGE);
        }

        // Named arrays instead of literals, because a template argument of type const char * needs
        // an object with linkage.
        constexpr char DATE_FAILED[] = "Failed to convert to Date";
        constexpr char DATETIME_FAILED[] = "Failed to convert to Datetime";
        constexpr char DATETIME_TZ_FAILED[] = "Failed to convert to Datetime with TZ";
        constexpr char TIME_FAILED[] = "Failed to convert to Time";
        constexpr char TIME_TZ_FAILED[] = "Failed to convert to Time with TZ";
        constexpr char DECIMAL_FAILED[] = "Failed to convert to Decimal";


        PyObject *loadBool(const swine_ptr<Fixture> &, std::uint64_t value, std::uint32_t, AccessFlags)
        {
            return Py_NewRef(value == 2 ? Py_True : Py_False);
        }

        PyObject *loadPack2(const swine_ptr<Fixture> &, std::uint64_t value, std::uint32_t slot, AccessFlags)
        {
            // Each slot is a 2-bit field at bit 3·slot: with value 128 and slot 2, (128 >> 6) & 3
            // = 2 is the constant requested.
            return python::getLangConstant(std::uint32_t((value >> (3 * slot)) & 3));
        }

        PyObject *unloadObjectAt(const swine_ptr<Fixture> &fixture, std::uint64_t unique_address,
                                 AccessFlags access)
        {
            // Memo objects are unloaded through module services; without them, loading fails with
            // an InternalException instead of calling a null pointer.
            auto unload = moduleServices().unloadObject;
            if (!unload) {
                THROWF(InternalException) << "Memo objects cannot be loaded without the module";
            }
            return unload(fixture, unique_address, access.value());
        }

        PyObject *expiredRef(const swine_ptr<Fixture> &fixture, std::uint64_t address, std::uint64_t uuid,
                             std::uint64_t unique_address)
        {
            auto make = moduleServices().makeExpiredRef;
            if (!make) {
                THROWF(InternalException) << "Expired references cannot be made without the module";
            }
            return make(fixture, address, uuid, unique_address);
        }

        bool liveObject(const swine_ptr<Fixture> &fixture, std::uint64_t unique_address)
        {
            auto exists = moduleServices().isLiveObject;
            if (!exists) {
                THROWF(InternalException) << "Memo objects cannot be loaded without the module";
            }
            // The unique address is split into address and instance id, so an object that reused
            // the address under another id does not count as live.
            const UniqueAddress ua = UniqueAddress::fromValue(unique_address);
            return exists(fixture, ua.getAddress(), ua.getInstanceId());
        }

        PyObject *loadObject(const swine_ptr<Fixture> &owner, std::uint64_t value, std::uint32_t, AccessFlags access)
        {
            // Counted references store only the address, which is paired with instance id 0 to
            // form the unique address passed on.
            return unloadObjectAt(owner, UniqueAddress(value, 0).getValue(), access);
        }

        // The stored instance id is compared: once the target is gone its address
        // may hold another object, which must not be handed out in its place.
        PyObject *loadWeakRef(const swine_ptr<Fixture> &owner, std::uint64_t value, std::uint32_t, AccessFlags access)
        {
            if (liveObject(owner, value)) {
                return unloadObjectAt(owner, value, access);
            }
            // An expired reference gets the address part (value >> 14), this prefix's UUID and the
            // full unique address.
            return expiredRef(owner, value >> 14, owner->getUUID(), value);
        }

        PyObject *loadLongWeakRef(const swine_ptr<Fixture> &owner, std::uint64_t value, std::uint32_t,
                                  AccessFlags access)
        {
            vtypeless handle;
            const auto *record = reinterpret_cast<const o_long_weak_ref *>(readRecord(*owner, value, handle));
            // The record must be at least the size of o_long_weak_ref before its fields are read.
            if (handle.knownSize() < sizeof(o_long_weak_ref)) {
                THROWF(IOException) << "Damaged weak reference record at address: " << value;
            }
            const std::uint64_t uuid = record->getPrefixUUID();
            const std::uint64_t unique_address = record->getUniqueAddress();
            Snapshot *snapshot = owner->getWorkspace();
            if (!snapshot) {
                THROWF(InputException) << "Prefix: " << uuid << " not found";
            }
            // The target prefix is looked up by the stored UUID in the owner's workspace, so the
            // object is loaded or reported expired in its own fixture.
            swine_ptr<Fixture> target = snapshot->getFixture(uuid);
            if (liveObject(target, unique_address)) {
                return unloadObjectAt(target, unique_address, access);
            }
            return expiredRef(target, unique_address >> 14, uuid, unique_address);
        }

        PyObject *loadClass(const swine_ptr<Fixture> &owner, std::uint64_t value, std::uint32_t, AccessFlags)
        {
            ClassFactory &factory = owner->getResources().select<ClassFactory>();
            auto typed = factory.getTypeByPtr(value >> 14);
            // A language type already bound to the class is used directly; otherwise the factory
            // is asked for one.
            PyTypeObject *type = typed.second ? typed.second : factory.getLangType(*typed.first);
            if (!type) {
                THROWF(InputException) << "Class not found: " << typed.first->getName();
            }
            return reinterpret_cast<PyObject *>(type);
        }

        PyObject *loadCallable(const swine_ptr<Fixture> &owner, std::uint64_t value, std::uint32_t, AccessFlags)
        {
            vtypeless handle;
            std::string_view text = readString(*owner, value, handle);
            return python::getFunctionFromFullyQualifiedName(text.data(), text.size());
        }

        // The bytes of an o_bytes or serialized record after its length word;
        // empty when the stored length does not fit the allocation.
        std::string_view lengthPrefixed(Fixture &owner, AddressType address, vtypeless &handle)
        {
            const std::byte *record = readRecord(owner, address, handle);
            const std::size_t size = handle.knownSize();
            std::uint32_t length = 0;
            // A null view marks a damaged record, which differs from genuine empty bytes: a 4-byte
            // record with length 0 returns a non-null, empty view. With a 10-byte allocation, a
            // length of 6 fits and 7 is refused.
            if (size < 4) {
                return {};
            }
            std::memcpy(&length, record, 4);
            if (length > size - 4) {
                return {};
            }
            return {reinterpret_cast<const char *>(record + 4), length};
        }

        PyObject *loadBytes(const swine_ptr<Fixture> &owner, std::uint64_t value, std::uint32_t, AccessFlags)
        {
            vtypeless handle;
            // The stored length word never sizes a read past the record.
            const std::string_view bytes = lengthPrefixed(*owner, value, handle);
            if (!bytes.data()) {
                THROWF(InputException) << "Invalid bytes member at address: " << value;
            }
            return checked(PyBytes_FromStringAndSize(bytes.data(), Py_ssize_t(bytes.size())),
                           "Failed to convert to bytes");
        }

        // --- releasers ---

        // Drops one counted reference of the memo object at the address. A live
        // object held by nothing but the language cache goes at once; otherwise
        // a temporary opening lets the garbage list drop it when it closes.
        template <typename Core> void releaseLive(const swine_ptr<Fixture> &owner, PyObject *live, Core &object)
        {
            const AddressType address = object.getAddress();
            // The count is dropped first; the object goes only when no stored reference remains
            // and nothing beyond the cache and this caller holds the instance.
            object.decRef(false);
            // The cache's reference and ours: nobody else holds the instance.
            const bool unused = !python::PyToolkit::hasRefs(live, 2);
            if (!object.hasRefs() && unused) {
                owner->getLangCache().erase(address);
                GC0 *gc0 = owner->getGC0();
                const std::uint64_t unique_address = object.getUniqueAddress().getValue();
                // The drop queue needs to know which kind of record to destroy later.
                const std::uint8_t kind = std::is_same_v<Core, ObjectImmutableImpl>
                                              ? immutableObjectKind()
                                              : std::uint8_t(StorageClass::OBJECT_REF);
                if (gc0 && GC0::queueDrop(*gc0, unique_address, kind)) {
                    // Inside another drop: this record goes after it, by address.
                    object.setExpired();
                } else {
                    GC0::runDrops([&] {
                        object.destroy();
                        object.setExpired();
                    });
                }
            }
        }

        void releaseObject(const swine_ptr<Fixture> &owner, std::uint64_t value)
        {
            const AddressType address = value;
            // A loaded object is released through its live core. The instance from the cache is
            // handed back with decMemoRef and Py_DECREF, whether or not the core handled it,
            // before the early return.
            if (PyObject *live = owner->getLangCache().get(address)) {
                MemoRef object = tryGetMemoRef(live);
                const bool done = object && object.visit([&](auto &core) {
                    if (!core.hasInstance()) {
                        return false;
                    }
                    releaseLive(owner, live, core);
                    return true;
                });
                python::decMemoRef(live);
                Py_DECREF(live);
                if (done) {
                    return;
                }
            }
            // Not loaded: the record's own bytes tell which kind it is.
            if (Object::Handle stem = Object::tryUnloadStem(owner, address, 0); !stem.isNull()) {
                Object temporary(owner, std::move(stem));
                temporary.decRef(false);
                return;
            }
            ObjectImmutableImpl temporary(owner, ObjectImmutableImpl::unloadStem(owner, address, 0));
            temporary.decRef(false);
        }

        void releaseClass(const swine_ptr<Fixture> &owner, std::uint64_t value)
        {
            ClassFactory &factory = owner->getResources().select<ClassFactory>();
            auto typed = factory.getTypeByPtr(value >> 14);
            // The Python type may be absent, hence XDECREF; the class's own count drops in any
            // case.
            Py_XDECREF(typed.second);
            typed.first->decRef(false);
        }

        // A member of the uncounted classes owns its record (a string, o_bytes or
        // long weak reference record): its record goes with it. Copies of members
        // duplicate such records, so no record has two owners. The allocator defers
        // the free, so a cancelled atomic section keeps the record, and snapshots of
        // earlier states still read it from their own pages.
        void releaseRecord(const swine_ptr<Fixture> &owner, std::uint64_t value)
        {
            // A zero word names no record, so nothing is freed.
            if (value != 0) {
                owner->free(value);
            }
        }

        Tables &tables()
        {
            // Allocated once and never deleted, so the tables stay valid for the rest of the
            // process; register calls later overwrite entries in this same instance.
            static Tables *filled = [] {
                auto *t = new Tables();
                auto conv = [t](TypeId id, MemberConverter c) { t->converters[std::size_t(id)] = c; };
                conv(TypeId::NONE, convertNone);
                conv(TypeId::INTEGER, convertInt);
                conv(TypeId::FLOAT, convertFloat);
                conv(TypeId::STRING, convertString);
                conv(TypeId::DATETIME, convertPacked<python::pyDateTimeToUint64>);
                conv(TypeId::DATETIME_TZ, convertPacked<python::pyDateTimeWithTzToUint64>);
                conv(TypeId::DATE, convertPacked<python::pyDateToUint64>);
                conv(TypeId::TIME, convertPacked<python::pyTimeToUint64>);
                conv(TypeId::TIME_TZ, convertPacked<python::pyTimeWithTzToUint64>);
                conv(TypeId::DECIMAL, convertPacked<python::pyDecimalToUint64>);
                conv(TypeId::BYTES, convertBytes);
                conv(TypeId::BOOLEAN, convertBool);
                conv(TypeId::FUNCTION, convertCallable);
                conv(TypeId::MEMO_OBJECT, convertMemo);
                conv(TypeId::MEMO_IMMUTABLE_OBJECT, convertMemo);
                conv(TypeId::VLN_WEAK_PROXY, convertWeakProxy);
                conv(TypeId::MEMO_TYPE, convertMemoType);

                auto load = [t](StorageClass sc, MemberLoader l) { t->loaders[std::size_t(sc)] = l; };
                load(StorageClass::NONE, loadNone);
                load(StorageClass::STRING_REF, loadString);
                load(StorageClass::INT64, loadInt);
                load(StorageClass::FP_NUMERIC64, loadFloat);
                load(StorageClass::DATE, loadPacked<python::uint64ToPyDate, DATE_FAILED>);
                load(StorageClass::DATETIME, loadPacked<python::uint64ToPyDateTime, DATETIME_FAILED>);
                load(StorageClass::DATETIME_TZ, loadPacked<python::uint64ToPyDateTimeWithTz, DATETIME_TZ_FAILED>);
                load(StorageClass::TIME, loadPacked<python::uint64ToPyTime, TIME_FAILED>);
                load(StorageClass::TIME_TZ, loadPacked<python::uint64ToPyTimeWithTz, TIME_TZ_FAILED>);
                load(StorageClass::DECIMAL, loadPacked<python::uint64ToPyDecimal, DECIMAL_FAILED>);
                load(StorageClass::OBJECT_REF, loadObject);
                load(StorageClass::VLN_CLASS, loadClass);
                load(StorageClass::BYTES, loadBytes);
                load(StorageClass::BOOLEAN, loadBool);
                load(StorageClass::PACK_2, loadPack2);
                load(StorageClass::OBJECT_WEAK_REF, loadWeakRef);
                load(StorageClass::CALLABLE, loadCallable);
                load(StorageClass::OBJECT_LONG_WEAK_REF, loadLongWeakRef);

                t->releasers[std::size_t(StorageClass::OBJECT_REF)] = releaseObject;
                t->releasers[std::size_t(StorageClass::VLN_CLASS)] = releaseClass;
                // These classes own their record, so a single releaser freeing the record serves
                // all of them.
                for (StorageClass owned : {StorageClass::STRING_REF, StorageClass::BYTES, StorageClass::VLN_SERIALIZED,
                                           StorageClass::OBJECT_LONG_WEAK_REF, StorageClass::CALLABLE}) {
                    t->releasers[std::size_t(owned)] = releaseRecord;
                }
                return t;
            }();
            return *filled;
        }
    }

    namespace
    {
        // The memo object of a memo instance itself (no WeakProxy followed).
        MemoRef memoRefOf(PyObject *object)
        {
            const python::ModuleServices &services = moduleServices();
            // A null object or missing module services give an empty reference instead of an
            // error.
            if (!object || !services.getMemoObject) {
                return {};
            }
            if (Object *found = services.getMemoObject(object)) {
                return found;
            }
            // The mutable lookup comes first, and the immutable one only when the module provides
            // it.
            if (services.getImmutableMemoObject) {
                if (ObjectImmutableImpl *found = services.getImmutableMemoObject(object)) {
                    return found;
                }
            }
            return {};
        }
    }

    MemoRef tryGetMemoRef(PyObject *value)
    {
        if (MemoRef found = memoRefOf(value)) {
            return found;
        }
        auto proxy_target = moduleServices().getWeakProxyTarget;
        // Falls back to a weak proxy's target, so a proxy stored as a member names the object it
        // points to.
        PyObject *target = proxy_target && value ? proxy_target(value) : nullptr;
        return memoRefOf(target);
    }

    StorageClass getStorageClass(StorageClass pre_storage_class, const Fixture &owner, PyObject *value)
    {
        // Only object references are refined; every other class is returned as given.
        if (pre_storage_class != StorageClass::OBJECT_REF && pre_storage_class != StorageClass::OBJECT_WEAK_REF) {
            return pre_storage_class;
        }
        MemoRef object = tryGetMemoRef(value);
        if (!object) {
            return pre_storage_class;
        }
        swine_ptr<Fixture> fixture = object.visit([](auto &core) { return core.getFixture(); });
        // An object whose fixture has another UUID than the owner's becomes a long weak reference,
        // since counts do not cross prefixes; convertMemo relies on this having been decided
        // already.
        return fixture->getUUID() != owner.getUUID() ? StorageClass::OBJECT_LONG_WEAK_REF : pre_storage_class;
    }

    std::uint64_t createMemberValue(const swine_ptr<Fixture> &owner, TypeId type_id, PyObject *value,
                                    StorageClass storage_class, AccessFlags access)
    {
        const std::size_t code = std::size_t(type_id);
        // An unknown or out-of-range type id is an InternalException here, while an unknown
        // storage class on load is an InputException, since it comes from stored data.
        MemberConverter converter = code < CONVERTER_SLOTS ? tables().converters[code] : nullptr;
        if (!converter) {
            THROWF(InternalException) << "Value of TypeID: " << code << " cannot be converted to a member";
        }
        // Only the locality option travels with the records of a member.
        AccessFlags locality;
        // Every other access option is cleared before it reaches the converter.
        locality.set(AccessOptions::no_cache, access[AccessOptions::no_cache]);
        return converter(owner, value, storage_class, locality);
    }

    o_typed_item createMember(const swine_ptr<Fixture> &owner, TypeId type_id, PyObject *value,
                              StorageClass storage_class, AccessFlags access)
    {
        return o_typed_item(storage_class, createMemberValue(owner, type_id, value, storage_class, access));
    }

    o_typed_item createMember(const swine_ptr<Fixture> &owner, PyObject *value, AccessFlags access)
    {
        const TypeId type_id = python::getTypeId(value);
        // The type id gives a preliminary class, which getStorageClass may turn into a long weak
        // reference for an object of another prefix.
        StorageClass storage_class = StorageClassMapper::instance().getPreStorageClass(type_id, false);
        storage_class = getStorageClass(storage_class, *owner, value);
        return createMember(owner, type_id, value, storage_class, access);
    }

    PyObject *unloadMember(const swine_ptr<Fixture> &owner, StorageClass storage_class, std::uint64_t value,
                           std::uint32_t slot, AccessFlags access)
    {
        const std::size_t code = std::size_t(storage_class);
        // Checked against the loaders' bound before indexing, since the storage class comes from a
        // stored item.
        MemberLoader loader = code < CLASS_SLOTS ? tables().loaders[code] : nullptr;
        if (!loader) {
            THROWF(InputException) << "No loader for storage class: " << code;
        }
        AccessFlags locality;
        locality.set(AccessOptions::no_cache, access[AccessOptions::no_cache]);
        return loader(owner, value, slot, locality);
    }

    void unrefMember(const swine_ptr<Fixture> &owner, StorageClass storage_class, std::uint64_t value)
    {
        const std::size_t code = std::size_t(storage_class);
        if (code < CLASS_SLOTS) {
            // Classes without a releaser (plain values, weak references in the word) need nothing;
            // out-of-range classes are ignored too.
            if (MemberReleaser releaser = tables().releasers[code]) {
                releaser(owner, value);
            }
        }
    }

    void materialize(const swine_ptr<Fixture> &fixture, PyObject *value)
    {
        // Only a memo instance itself is accepted here, not a weak proxy; postInit runs only for
        // an object not yet given an instance.
        MemoRef object = memoRefOf(value);
        if (!object) {
            THROWF(InputException) << "Unable to materialize non-memo object";
        }
        object.visit([&](auto &core) {
            if (!core.hasInstance()) {
                core.postInit(fixture);
            }
        });
    }

    void registerMemberConverter(TypeId type_id, MemberConverter converter)
    {
        // at() throws std::out_of_range for ids past the table; a later registration replaces an
        // earlier one for the same id.
        tables().converters.at(std::size_t(type_id)) = converter;
    }

    void registerMemberLoader(StorageClass storage_class, MemberLoader loader)
    {
        tables().loaders.at(std::size_t(storage_class)) = loader;
    }

    void registerMemberReleaser(StorageClass storage_class, MemberReleaser releaser)
    {
        tables().releasers.at(std::size_t(storage_class)) = releaser;
    }

    bool hasMemberLoader(StorageClass storage_class)
    {
        const std::size_t at = std::size_t(storage_class);
        // A storage class counts as handled only when it has both a loader and a releaser.
        return tables().loaders.at(at) != nullptr && tables().releasers.at(at) != nullptr;
    }


    bool sameStoredValue(Fixture &a_owner, StorageClass a_class, std::uint64_t a_value, Fixture &b_owner,
                         StorageClass b_class, std::uint64_t b_value)
    {
        // Different storage classes never match; the same word in the same fixture always does.
        if (a_class != b_class) {
            return false;
        }
        if (a_value == b_value && &a_owner == &b_owner) {
            return true;
        }
        vtypeless a_handle, b_handle;
        switch (a_class) {
        case StorageClass::STRING_REF:
        case StorageClass::CALLABLE:
            // Record-owning classes compare content, so copies in different records or fixtures
            // match.
            return readString(a_owner, a_value, a_handle) == readString(b_owner, b_value, b_handle);
        case StorageClass::BYTES:
        case StorageClass::VLN_SERIALIZED: {
            const std::string_view a = lengthPrefixed(a_owner, a_value, a_handle);
            const std::string_view b = lengthPrefixed(b_owner, b_value, b_handle);
            // A damaged record on either side never compares equal, even to another damaged one.
            return a.data() && b.data() && a == b;
        }
        case StorageClass::OBJECT_LONG_WEAK_REF: {
            const std::byte *a = readRecord(a_owner, a_value, a_handle);
            const std::byte *b = readRecord(b_owner, b_value, b_handle);
            // The first 16 bytes of each record are compared byte for byte.
            return std::memcmp(a, b, 16) == 0;
        }
        default:
            // Plain values and counted references: the word is the value.
            return a_value == b_value;
        }
    }

}
