/*
 * Builds readable type names with the ABI demangler and holds the fixed table of built-in type ids
 * that seeds each per-type lookup table. It also holds the shared handler that turns a read past a
 * bounded buffer into an underflow error reported against pop.
 */
#include "core/serialization/Serializable.hpp"

#include "core/memory/Address.hpp"

#include <cstdlib>
#include <cxxabi.h>

namespace vln::serial::detail
{

    std::string typeName(const std::type_info &type)
    {
        std::string name;
        int status = 0;
        // With a null buffer the demangler allocates its result with malloc; status 0 means
        // success, and any other outcome keeps the raw name from type_info.
        char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
        if (status == 0 && demangled) {
            name = demangled;
        } else {
            name = type.name();
        }
        // Runs on both branches, since free on a null pointer does nothing.
        std::free(demangled);
        // At most one leading prefix is removed: the loop breaks after the first match.
        for (const char *prefix : {"class ", "struct "}) {
            if (name.starts_with(prefix)) {
                name.erase(0, std::char_traits<char>::length(prefix));
                break;
            }
        }
        return name;
    }

    const std::vector<std::pair<std::string, std::uint64_t>> &builtinTypeIds()
    {
        // These ids are in stored query bytes: never renumber.
        static const std::vector<std::pair<std::string, std::uint64_t>> ids = {
            {getTypeName<std::int8_t>(), 1},    {getTypeName<std::int16_t>(), 2},
            {getTypeName<std::int32_t>(), 3},   {getTypeName<std::int64_t>(), 4},
            {getTypeName<std::uint8_t>(), 5},   {getTypeName<std::uint16_t>(), 6},
            {getTypeName<std::uint32_t>(), 7},  {getTypeName<std::uint64_t>(), 8},
            {getTypeName<AddressType>(), 9},    {getTypeName<UniqueAddress>(), 10},
            {getTypeName<float>(), 11},         {getTypeName<double>(), 12},
            {getTypeName<std::string>(), 13},
        };
        // The table is built once on first call; a function-local static is initialized safely
        // even under concurrent first use.
        return ids;
    }

    const safe_buf_t::Handler &underflowHandler()
    {
        // The handler runs on behalf of pop, so the failure is reported from there.
        static const safe_buf_t::Handler handler = [] {
            ExceptionBuilder<InternalException>().setLocation(__FILE__, "vln::serial::pop", __LINE__)
                << "Buffer underflow";
        };
        return handler;
    }

}
