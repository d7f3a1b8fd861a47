// Plain values and type ids of serialized byte vectors (stored queries, enum values).
//
// Contract:
// - read<T>: takes one fixed-size little-endian value from a bounded byte range;
//   too few bytes throw InternalException "Not enough bytes to read" and consume nothing.
// - typeId<T>(): the 64-bit id that marks a serialized part of type T. The 13
//   built-in ids are fixed (they are in stored bytes); containers register theirs
//   with typeId<T>(id) before their first use. Ids never change once set.
// - getTypeName<T>(): the name that keys the registry and names T in messages.
// - pop<T>: takes one packed record of type T from a byte vector, sized through a
//   bounded buffer; a record that runs past the end throws InternalException
//   "Buffer underflow".
// - Registry tables and names are created once, safely under concurrent first use,
//   and each table guards its contents with its own mutex.
// - Serializable: the interface of objects that have a byte form (query iterators
//   and factories); serialize appends that form to the caller's vector.
//
// Built-in type ids:
//   1 i8, 2 i16, 3 i32, 4 i64, 5 u8, 6 u16, 7 u32, 8 u64, 9 AddressType,
//   10 UniqueAddress, 11 float, 12 double, 13 std::string
#pragma once

#include "core/utils/Exceptions.hpp"
#include "core/vspace/safe_buf_t.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vln::serial
{

    class Serializable
    {
    public:
        virtual ~Serializable() = default;
        virtual void serialize(std::vector<std::byte> &out) const = 0;
    };

    namespace detail
    {
        // The platform's name of the type, demangled, without a leading "class " or "struct ".
        std::string typeName(const std::type_info &type);

        struct TypeIdTable
        {
            std::mutex mutex;
            std::unordered_map<std::string, std::uint64_t> ids;
        };

        // The built-in names and ids, in id order.
        const std::vector<std::pair<std::string, std::uint64_t>> &builtinTypeIds();

        // Throws InternalException "Buffer underflow".
        const safe_buf_t::Handler &underflowHandler();
    }

    template <typename T> const std::string &getTypeName()
    {
        static const std::string name = detail::typeName(typeid(T));
        return name;
    }

    // id 0 looks T's id up; any other id registers it for T.
    template <typename T> std::uint64_t typeId(std::uint64_t id = 0)
    {
        static detail::TypeIdTable table;
        const std::string &name = getTypeName<T>();
        std::lock_guard<std::mutex> lock(table.mutex);
        if (id == 0) {
            if (table.ids.empty()) {
                for (const auto &[builtin_name, builtin_id] : detail::builtinTypeIds()) {
                    table.ids.emplace(builtin_name, builtin_id);
                }
            }
            auto it = table.ids.find(name);
            if (it == table.ids.end()) {
                THROWF(InternalException) << "Type ID not found for " << name;
            }
            return it->second;
        }
        auto [it, inserted] = table.ids.emplace(name, id);
        if (!inserted && it->second != id) {
            THROWF(InternalException) << "Different type ID already set for " << name;
        }
        return id;
    }

    template <typename T> T read(const std::byte *&at, const std::byte *end)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        if (at > end || static_cast<std::size_t>(end - at) < sizeof(T)) {
            THROWF(InternalException) << "Not enough bytes to read";
        }
        T value;
        std::memcpy(&value, at, sizeof(T));
        at += sizeof(T);
        return value;
    }

    // T sizes the record at the buffer's position with
    // `static std::size_t safeSizeOf(safe_buf_t &)`, reading only through the buffer.
    template <typename T, std::contiguous_iterator It> const T &pop(It &at, It end)
    {
        static_assert(sizeof(*std::to_address(at)) == 1, "pop reads from a byte vector");
        const auto *begin = reinterpret_cast<const std::byte *>(std::to_address(at));
        const auto *stop = begin + (end - at);
        safe_buf_t buf(detail::underflowHandler(), begin, stop);
        std::size_t size = T::safeSizeOf(buf);
        // A sizer that trusted a count without reading its bytes is caught here.
        safe_buf_t(detail::underflowHandler(), begin, stop).require(size);
        const T &record = *reinterpret_cast<const T *>(begin);
        at += static_cast<std::iter_difference_t<It>>(size);
        return record;
    }

}
