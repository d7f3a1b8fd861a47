/*
 * Supplies the default behaviour that concrete allocators inherit. alloc and allocUnique wrap the
 * pure "try" calls and throw on an empty result; the realm overloads of getAllocSize and
 * isAllocated drop the realm and forward to the plain forms; lifecycle hooks do nothing; contains
 * accepts any address; and getRange describes slot 0 as the whole space. Unique allocation throws
 * unless a subclass overrides it, naming the concrete class in the message.
 */
#include "core/memory/Allocator.hpp"

#include "core/utils/Exceptions.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

namespace vln
{

    namespace
    {
        std::string demangledName(const std::type_info &type)
        {
            int status = 0;
            // __cxa_demangle returns malloc'ed memory, so the unique_ptr releases it with
            // std::free; on failure the mangled name is used instead.
            std::unique_ptr<char, void (*)(void *)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                         std::free);
            return (status == 0 && name) ? std::string(name.get()) : std::string(type.name());
        }
    }

    Allocator::~Allocator() = default;

    std::optional<UniqueAddress> Allocator::tryAllocUnique(std::size_t, std::uint32_t, bool, std::uint8_t,
                                                           std::uint8_t)
    {
        THROWF(InternalException) << "Allocator: unique allocation not supported by: " << demangledName(typeid(*this));
        return std::nullopt;
    }

    // The realm is dropped here; only an allocator with realms overrides this form.
    std::size_t Allocator::getAllocSize(AddressType address, std::uint8_t) { return getAllocSize(address); }

    bool Allocator::isAllocated(AddressType address, std::uint8_t, std::size_t *size_of_result)
    {
        return isAllocated(address, size_of_result);
    }

    void Allocator::commit() {}

    void Allocator::detach() {}

    void Allocator::flush() {}

    bool Allocator::contains(AddressType) const { return true; }

    // Only slot 0 exists by default; its range starts at 0 and has no upper bound.
    AllocRange Allocator::getRange(std::uint32_t slot_num) const
    {
        if (slot_num != 0) {
            THROWF(InternalException) << "Invalid / unsupported slot number";
        }
        return AllocRange{AddressType(0), std::nullopt};
    }

    void Allocator::close() {}

    AddressType Allocator::alloc(std::size_t size, std::uint32_t slot_num, bool aligned, std::uint8_t realm_id,
                                 std::uint8_t locality)
    {
        // A failed tryAlloc leaves the allocator as the try left it; only the exception is added.
        auto result = tryAlloc(size, slot_num, aligned, realm_id, locality);
        if (!result) {
            THROWF(InternalException) << "Allocator: out of memory";
        }
        return *result;
    }

    UniqueAddress Allocator::allocUnique(std::size_t size, std::uint32_t slot_num, bool aligned, std::uint8_t realm_id,
                                         std::uint8_t locality)
    {
        auto result = tryAllocUnique(size, slot_num, aligned, realm_id, locality);
        if (!result) {
            THROWF(InternalException) << "Allocator: out of memory";
        }
        return *result;
    }

}
