// has_fixture<T>: a persistent handle or container T that remembers the fixture
// it lives in, without keeping that fixture open. Collections, classes, enums and
// the garbage list derive from it.
//
// Contract:
// - The fixture is held weakly: closing the prefix destroys the fixture whatever
//   handles remain. getFixture locks it for one operation and fails with
//   InternalException "Object instance inaccessible" once it is gone or closed.
// - T is constructed from the remaining arguments; T's own rules apply to it.
// - Not guarded: used under the API lock like the fixture's other objects.
#pragma once

#include "core/memory/swine_ptr.hpp"
#include "workspace/Fixture.hpp"
#include "core/utils/Exceptions.hpp"

#include <utility>

namespace vln
{

    template <typename T> class has_fixture : public T
    {
    public:
        template <typename... Args>
        explicit has_fixture(const swine_ptr<Fixture> &fixture, Args &&...args)
            : T(std::forward<Args>(args)...), m_fixture(fixture)
        {
        }

        // A strong reference for the length of one operation.
        swine_ptr<Fixture> getFixture() const
        {
            swine_ptr<Fixture> fixture = swine_ptr<Fixture>::try_lock_weak(m_fixture);
            // Someone may still hold a closed fixture: its memory space is gone all the same.
            if (!fixture || fixture->isClosed()) {
                THROWF(InternalException) << "Object instance inaccessible";
            }
            return fixture;
        }

        // Null once the fixture is gone.
        swine_ptr<Fixture> tryGetFixture() const { return swine_ptr<Fixture>::try_lock_weak(m_fixture); }

        const weak_swine_ptr<Fixture> &getWeakFixture() const { return m_fixture; }

    private:
        weak_swine_ptr<Fixture> m_fixture;
    };

}
