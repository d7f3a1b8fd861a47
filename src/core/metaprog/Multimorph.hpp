// Multimorph<InterfaceT, T...>: holds one object whose class is one of the
// alternatives T... (which share no base) and replaces it by a new object of
// another alternative on request. Each alternative is used only through an
// interface table that InterfaceT::template make<T> builds for it; the
// position of an alternative in the list is its type index.
//
// Contract:
// - A fresh instance holds nothing (type index -1); its owner initialises it
//   with setObject. morphTo on a fresh instance throws InternalException and
//   changes nothing.
// - morphTo builds the new object before anything is replaced: when building
//   fails, the held object and the type index stay as they were.
// - Replacing never touches what the previous object stored: freeing that is
//   the owner's step, through the previous table. The previous object lives
//   as long as a table (or iterator) still holds it.
// - No locks; the owner serialises use. Reference counts are atomic.
#pragma once

#include "core/utils/Exceptions.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace vln
{

    // A new T as a shared pointer without type; the deleter deletes it as a T.
    template <typename T, typename... Args> std::shared_ptr<void> make_shared_void(Args &&...args)
    {
        return std::shared_ptr<void>(new T(std::forward<Args>(args)...), [](void *p) { delete static_cast<T *>(p); });
    }

    template <typename InterfaceT, typename... T> class Multimorph
    {
    public:
        using BuilderT = InterfaceT (*)(std::shared_ptr<void>);
        static constexpr std::size_t count = sizeof...(T);

        Multimorph() : m_builders{&InterfaceT::template make<T>...} {}

        // The position of U in the list of alternatives.
        template <typename U> static constexpr std::int32_t indexOf()
        {
            constexpr bool matches[] = {std::is_same_v<U, T>...};
            for (std::size_t i = 0; i < count; ++i) {
                if (matches[i]) {
                    return static_cast<std::int32_t>(i);
                }
            }
            return -1;
        }

        std::int32_t getTypeIndex() const { return m_type; }
        const std::shared_ptr<void> &getObject() const { return m_object; }

        // Installs an object the owner built (creating or opening); returns its table.
        InterfaceT setObject(std::shared_ptr<void> object, std::int32_t type)
        {
            m_object = std::move(object);
            m_type = type;
            return m_builders[static_cast<std::size_t>(type)](m_object);
        }

        // Replaces the held object by a new U built from args; returns its table.
        template <typename U, typename... Args> InterfaceT morphTo(Args &&...args)
        {
            static_assert(indexOf<U>() >= 0, "not an alternative of this Multimorph");
            requireInitialized();
            return setObject(make_shared_void<U>(std::forward<Args>(args)...), indexOf<U>());
        }

        // Replaces the held From by a new U holding a copy of its items (U built
        // from the From's memspace and its item range); the From's records stay.
        template <typename U, typename From> InterfaceT morphToWithCopy()
        {
            requireInitialized();
            if (m_type != indexOf<From>()) {
                THROWF(InternalException) << "Multimorph: copy from an alternative that is not held";
            }
            const From &source = *static_cast<const From *>(m_object.get());
            return setObject(make_shared_void<U>(source.getMemspace(), source.begin(), source.end()), indexOf<U>());
        }

    private:
        std::shared_ptr<void> m_object;
        std::int32_t m_type = -1;
        std::array<BuilderT, count> m_builders;

        void requireInitialized() const
        {
            if (m_type < 0) {
                THROWF(InternalException) << "Multimorph instance has not been initialized, internal error";
            }
        }
    };

}
