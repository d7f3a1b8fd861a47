// The member functions of CollectionBase and the garbage list's operations on a
// collection type; included only by the source file of a derived collection,
// which instantiates them once (template class CollectionBase<Derived>;).
#pragma once

#include "object_model/list/CollectionBase.hpp"

#include "core/utils/Exceptions.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"

namespace vln::object_model
{

    template <typename Derived> swine_ptr<Fixture> CollectionBase<Derived>::getFixture() const
    {
        swine_ptr<Fixture> fixture = swine_ptr<Fixture>::try_lock_weak(m_fixture);
        // Someone may still hold a closed fixture: its memory space is gone all the same.
        if (!fixture || fixture->isClosed()) {
            THROWF(InternalException) << "Object instance inaccessible";
        }
        return fixture;
    }

    template <typename Derived> void CollectionBase<Derived>::registerGC0(Fixture &fixture, bool created)
    {
        if (GC0 *gc0 = fixture.getGC0()) {
            if (created) {
                gc0->add(static_cast<Derived *>(this));
            } else {
                gc0->addOpened(static_cast<Derived *>(this));
            }
            m_gc0_registered = true;
        }
    }

    template <typename Derived> void CollectionBase<Derived>::unregisterGC0()
    {
        if (!m_gc0_registered) {
            return;
        }
        m_gc0_registered = false;
        if (swine_ptr<Fixture> fixture = swine_ptr<Fixture>::try_lock_weak(m_fixture)) {
            if (GC0 *gc0 = fixture->getGC0()) {
                gc0->erase(static_cast<Derived *>(this));
            }
        }
    }

    template <typename Derived> void CollectionBase<Derived>::leaveGC0Quietly() noexcept
    {
        try {
            unregisterGC0();
        } catch (...) {
            // A destructor cannot report; the garbage list collects what is left.
        }
    }

    template <typename Derived> void CollectionBase<Derived>::leaveSourceGC0(Fixture &source)
    {
        if (m_gc0_registered) {
            if (GC0 *gc0 = source.getGC0()) {
                gc0->tryRemove(static_cast<Derived *>(this));
            }
            m_gc0_registered = false;
        }
    }

    template <typename Derived>
    void CollectionBase<Derived>::enterTarget(const swine_ptr<Fixture> &target, std::uint16_t instance_id)
    {
        m_instance_id = instance_id;
        m_fixture = target;
        registerGC0(*target);
    }

    template <typename Derived>
    void CollectionBase<Derived>::moveEntries(Fixture &source, Fixture &target, std::uint64_t old_address,
                                              std::uint64_t new_address)
    {
        target.getLangCache().moveFrom(source.getLangCache(), old_address, new_address);
        if (AtomicContext *context = target.getAtomicContext()) {
            if (AtomicContext *from = source.getAtomicContext()) {
                context->moveFrom(*from, source, old_address, target, new_address);
            }
        }
    }

    // The garbage list's operations on a collection type T stored under `storage_class`.
    template <typename T, StorageClass storage_class> GC0_TypeOps collectionGC0Ops()
    {
        return GC0_TypeOps{
            [](const void *instance) { return static_cast<const T *>(instance)->hasRefs(); },
            [](void *instance) { static_cast<T *>(instance)->destroy(); },
            [](void *instance) { static_cast<T *>(instance)->detach(); },
            [](void *instance) { static_cast<T *>(instance)->commit(); },
            [](const void *instance) {
                return GC0_TypeOps::Address{static_cast<const T *>(instance)->getUniqueAddress().getValue(),
                                            std::uint8_t(storage_class)};
            },
            // Opening registers the collection; closing it lets the garbage list drop it.
            [](swine_ptr<Fixture> &fixture, std::uint64_t address) { T opened(fixture, address); },
            nullptr,
            true};
    }

}
