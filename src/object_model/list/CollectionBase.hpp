// CollectionBase: what every stored collection instance holds besides its
// storage (lists, tuples, byte arrays): the weak reference to its fixture, the
// access options, the instance id of its unique allocation and its place in the
// fixture's garbage list.
//
// Contract:
// - getFixture throws InternalException "Object instance inaccessible" once the
//   prefix is closed.
// - The garbage list is told about the collection itself (Derived), so the
//   derived type's operations are the ones it runs.
// - The derived destructor calls leaveGC0Quietly while its storage still
//   exists: leaving the list may drop the stored collection.
// - The member functions are defined in CollectionBase_impl.hpp and
//   instantiated once, in the derived type's source file.
#pragma once

#include "core/memory/AccessOptions.hpp"
#include "core/memory/Address.hpp"
#include "core/memory/swine_ptr.hpp"

#include <cstdint>

namespace vln
{
    class Fixture;
}

namespace vln::object_model
{

    template <typename Derived> class CollectionBase
    {
    public:
        CollectionBase(const CollectionBase &) = delete;
        CollectionBase &operator=(const CollectionBase &) = delete;

        swine_ptr<Fixture> getFixture() const;
        UniqueAddress getUniqueAddress() const
        {
            return UniqueAddress(static_cast<const Derived *>(this)->getAddress(), m_instance_id);
        }
        FlagSet<AccessOptions> getAccess() const { return m_access; }

    protected:
        CollectionBase(const swine_ptr<Fixture> &fixture, FlagSet<AccessOptions> access)
            : m_fixture(fixture), m_access(access)
        {
        }
        // Not virtual: collections are never owned through the base.
        ~CollectionBase() = default;

        weak_swine_ptr<Fixture> m_fixture;
        FlagSet<AccessOptions> m_access;
        std::uint16_t m_instance_id = 0;
        bool m_gc0_registered = false;

        // created: the record was made now (not opened), see GC0::add.
        void registerGC0(Fixture &fixture, bool created = true);
        // Leaves the garbage list, which may drop the stored collection.
        void unregisterGC0();
        // For destructors: unregisterGC0 without throwing.
        void leaveGC0Quietly() noexcept;
        // moveTo's two halves around the storage swap: leave the source's list
        // without a drop, then live in `target` under the new instance id.
        void leaveSourceGC0(Fixture &source);
        void enterTarget(const swine_ptr<Fixture> &target, std::uint16_t instance_id);
        // moveTo's re-registrations under the new address: the language-cache
        // entry and, when both prefixes take part in an atomic section, the
        // section's entry.
        static void moveEntries(Fixture &source, Fixture &target, std::uint64_t old_address,
                                std::uint64_t new_address);
    };

}
