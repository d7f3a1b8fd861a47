/*
 * Computes a stable 64-bit hash for a Python value by dispatching on its type code. Strings,
 * bytes, large integers and function names go through MurmurHash64A with seed 0. Small integers,
 * memo objects, memo types, dates and decimals hash to a packed or stored integer. Tuples XOR
 * their items' hashes, recursing through getPyHash. A failed step returns -1 with a Python error
 * pending, so every caller tests PyErr_Occurred before trusting -1, since -1 can also be a genuine
 * hash.
 */
#include "bindings/python/PyHash.hpp"

#include "bindings/python/EnumObjects.hpp"
#include "bindings/python/MemoObject.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/python/DateTimePacking.hpp"
#include "core/python/QualifiedName.hpp"
#include "core/python/TypeId.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/hash.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

#include <string>
#include <vector>

namespace vln::python
{

    namespace
    {
        // Seed 0 is fixed, so equal bytes give equal hashes in every process; the unsigned result
        // is reinterpreted as signed.
        std::int64_t murmur(const void *data, std::size_t size)
        {
            return std::int64_t(MurmurHash64A(data, size, 0));
        }

        // Hashes the UTF-8 encoding, so equal strings hash alike whatever their internal Python
        // representation. If encoding fails, text is null and -1 is returned with Python's error
        // set.
        std::int64_t hashText(PyObject *value)
        {
            Py_ssize_t size = 0;
            const char *text = PyUnicode_AsUTF8AndSize(value, &size);
            if (!text) {
                return -1;
            }
            return murmur(text, std::size_t(size));
        }

        // [0, 2^64) as its value, [-2^63, 0) as its two's complement; beyond
        // those the hash of its shortest little-endian two's-complement bytes.
        std::int64_t hashInt(PyObject *value)
        {
            // Example: 5 gives 5 and -7 gives -7 with overflow 0. 2^63 sets overflow to 1, fits
            // the unsigned read, and casts to -2^63. 2^64 fails that read too and falls through to
            // the byte form.
            int overflow = 0;
            const long long as_signed = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow == 0) {
                // A real -1 also comes back as -1, so only a pending error marks failure.
                if (as_signed == -1 && PyErr_Occurred()) {
                    return -1;
                }
                return std::int64_t(as_signed);
            }
            if (overflow > 0) {
                const unsigned long long as_unsigned = PyLong_AsUnsignedLongLong(value);
                if (!PyErr_Occurred()) {
                    return std::int64_t(as_unsigned);
                }
                // The unsigned read's OverflowError must be cleared, or callers would see a
                // pending error beside a valid hash.
                PyErr_Clear();
            }
            // A null buffer of size 0 asks only for the byte count the value needs; the second
            // call fills a buffer of exactly that size.
            const Py_ssize_t needed = PyLong_AsNativeBytes(value, nullptr, 0, Py_ASNATIVEBYTES_LITTLE_ENDIAN);
            if (needed < 0) {
                return -1;
            }
            std::vector<unsigned char> bytes(static_cast<std::size_t>(needed));
            if (PyLong_AsNativeBytes(value, bytes.data(), needed, Py_ASNATIVEBYTES_LITTLE_ENDIAN) < 0) {
                return -1;
            }
            return murmur(bytes.data(), bytes.size());
        }

        // An aware value as the same instant in UTC.
        PyRef inUtc(PyObject *value, bool is_time)
        {
            // Returns an empty PyRef on any failure, which getPyHash turns into -1 with the Python
            // error left pending.
            PyRef datetime_module(PyImport_ImportModule("datetime"));
            if (!datetime_module) {
                return {};
            }
            PyRef timezone(PyObject_GetAttrString(datetime_module.get(), "timezone"));
            // A missing timezone attribute leaves utc null, so one check covers both lookups.
            PyRef utc(timezone ? PyObject_GetAttrString(timezone.get(), "utc") : nullptr);
            if (!utc) {
                return {};
            }
            if (!is_time) {
                return PyRef(PyObject_CallMethod(value, "astimezone", "O", utc.get()));
            }
            // A time moves through a datetime on a fixed day; the day drops off again.
            PyRef date_type(PyObject_GetAttrString(datetime_module.get(), "date"));
            // Each step receives null if an earlier one failed, so the chain stops without calling
            // into Python again.
            PyRef day(date_type ? PyObject_CallFunction(date_type.get(), "iii", 2000, 1, 2) : nullptr);
            PyRef datetime_type(PyObject_GetAttrString(datetime_module.get(), "datetime"));
            PyRef combined(day && datetime_type
                               ? PyObject_CallMethod(datetime_type.get(), "combine", "OO", day.get(), value)
                               : nullptr);
            PyRef moved(combined ? PyObject_CallMethod(combined.get(), "astimezone", "O", utc.get()) : nullptr);
            // timetz keeps the UTC tzinfo that astimezone attached, so the result is still an
            // aware time.
            return PyRef(moved ? PyObject_CallMethod(moved.get(), "timetz", nullptr) : nullptr);
        }

        // Equal decimals (1.0 and 1.00, 0 and -0) hash as one normalised value.
        std::int64_t hashDecimal(PyObject *value)
        {
            const int truth = PyObject_IsTrue(value);
            if (truth < 0) {
                return -1;
            }
            // Any zero returns 0 before normalize. Example: Decimal('-0').normalize() keeps its
            // sign, so without this step -0 and 0 could pack differently.
            if (truth == 0) {
                return 0;
            }
            PyRef normal(PyObject_CallMethod(value, "normalize", nullptr));
            if (!normal) {
                return -1;
            }
            return std::int64_t(pyDecimalToUint64(normal.get()));
        }

        std::int64_t hashMemoType(const swine_ptr<Fixture> &given, PyTypeObject *type)
        {
            // With an empty fixture, the workspace's current fixture is used.
            swine_ptr<Fixture> fixture = given ? given : PyWorkspace::instance().getWorkspace().getCurrentFixture();
            auto &factory = fixture->getResources().select<object_model::ClassFactory>();
            // A class already known to the factory is returned without the prefix check or the
            // lock.
            if (auto cls = factory.tryGetExistingType(type)) {
                return std::int64_t(cls->getAddress());
            }
            // Throws InputException if the type was never registered through addMemoType.
            const MemoTypeDecoration &decoration = PyTypeManager::instance().getMemoTypeDecoration(type);
            if (decoration.info.prefix_name &&
                PrefixName(*decoration.info.prefix_name).raw() != fixture->getPrefixName().raw()) {
                THROWF(InputException) << "Unable to access scoped type from a different prefix: " << type->tp_name;
            }
            // The lock is held only while the type may be created, not during the lookups above.
            FixtureLock lock(fixture);
            return std::int64_t(factory.getOrCreateType(type)->getAddress());
        }
    }

    std::int64_t getPyHash(const swine_ptr<Fixture> &fixture, PyObject *value)
    {
        switch (getTypeId(value)) {
        case TypeId::STRING:
            return hashText(value);
        case TypeId::BYTES:
            return murmur(PyBytes_AS_STRING(value), std::size_t(PyBytes_GET_SIZE(value)));
        case TypeId::INTEGER:
            return hashInt(value);
        case TypeId::TUPLE: {
            // XOR ignores order, so (1, 2) and (2, 1) hash alike. (x, x) and the empty tuple both
            // give 0.
            std::int64_t result = 0;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
                const std::int64_t item = getPyHash(fixture, PyTuple_GET_ITEM(value, i));
                // Stops at the first failing item and returns -1 with that item's error still
                // pending.
                if (item == -1 && PyErr_Occurred()) {
                    return -1;
                }
                result ^= item;
            }
            return result;
        }
        case TypeId::VLN_TUPLE: {
            // As a Python tuple of the same items, so either finds the other.
            PyRef iterator(PyObject_GetIter(value));
            if (!iterator) {
                return -1;
            }
            std::int64_t result = 0;
            // PyIter_Next returns null both at the end and on error, so the check after the loop
            // tells the two apart.
            while (PyRef item{PyIter_Next(iterator.get())}) {
                const std::int64_t hash = getPyHash(fixture, item.get());
                if (hash == -1 && PyErr_Occurred()) {
                    return -1;
                }
                result ^= hash;
            }
            return PyErr_Occurred() ? -1 : result;
        }
        case TypeId::MEMO_OBJECT:
        case TypeId::MEMO_IMMUTABLE_OBJECT: {
            std::uint64_t address = 0;
            bool existing = false;
            // The two wrapper kinds have different layouts, so each is cast to its own type before
            // its core is read.
            if (isImmutableMemo(value)) {
                const auto &core = reinterpret_cast<MemoImmutableObject *>(value)->ext();
                existing = core.hasInstance();
                address = existing ? std::uint64_t(core.getAddress()) : 0;
            } else {
                const auto &core = reinterpret_cast<MemoObject *>(value)->ext();
                existing = core.hasInstance();
                address = existing ? std::uint64_t(core.getAddress()) : 0;
            }
            if (!existing) {
                // A memo without an instance has no address to hash, so the value is refused
                // rather than hashed as 0.
                THROWF(InputException) << "Memo object is not initialized";
            }
            return std::int64_t(address);
        }
        case TypeId::MEMO_TYPE:
            return hashMemoType(fixture, reinterpret_cast<PyTypeObject *>(value));
        case TypeId::DATE:
            return std::int64_t(pyDateToUint64(value));
        case TypeId::DATETIME:
            return std::int64_t(pyDateTimeToUint64(value));
        case TypeId::TIME:
            return std::int64_t(pyTimeToUint64(value));
        case TypeId::DATETIME_TZ: {
            // Converting to UTC makes one instant written in different zones hash alike.
            PyRef utc = inUtc(value, false);
            return utc ? std::int64_t(pyDateTimeWithTzToUint64(utc.get())) : -1;
        }
        case TypeId::TIME_TZ: {
            PyRef utc = inUtc(value, true);
            return utc ? std::int64_t(pyTimeWithTzToUint64(utc.get())) : -1;
        }
        case TypeId::DECIMAL:
            return hashDecimal(value);
        case TypeId::VLN_ENUM_VALUE:
            return std::int64_t(extractEnumValue(value).getHash());
        case TypeId::VLN_ENUM_VALUE_REPR:
            // Stored hashes keep FNV-1a for stand-ins, whatever Python's own hash is.
            return std::int64_t(extractEnumValueRepr(value).getHash());
        case TypeId::FUNCTION: {
            // Functions hash by their qualified name, so the same function hashes alike across
            // runs.
            const std::string name = getFullyQualifiedName(value);
            return murmur(name.data(), name.size());
        }
        default:
            // Python's own hash; for an unhashable value this is -1 with TypeError pending, which
            // the tuple loops and PyAPI_hash pass on.
            return std::int64_t(PyObject_Hash(value));
        }
    }

    // Fast-call entry point that hashes with an empty fixture, so memo types resolve in the
    // current prefix.
    PyObject *PyAPI_hash(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "hash requires exactly 1 argument");
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            const std::int64_t hash = getPyHash({}, args[0]);
            // Distinguishes a failure from a genuine hash of -1 before building the Python
            // integer.
            if (hash == -1 && PyErr_Occurred()) {
                return nullptr;
            }
            return PyLong_FromLongLong(hash);
        });
    }

}
