// Small persistent types for garbage-list tests: a 16-byte record whose first
// byte stands for its reference count, and instance types registered with the
// process-wide operations table the way the object model's types are. Every
// operation appends to one event log, so tests can check what ran and in what
// order.
#pragma once

#include "core/vspace/v_object.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vln::test
{

#pragma pack(push, 1)
    struct o_test_record
    {
        std::uint8_t m_refs = 0;
        std::uint8_t m_rest[15] = {};
    };
#pragma pack(pop)

    inline std::vector<std::string> &gcEvents()
    {
        static std::vector<std::string> events;
        return events;
    }

    // Flushable selects the row with a flush operation (a buffering type).
    template <bool Flushable> class TestInstance : public v_object<o_test_record>
    {
    public:
        static constexpr std::uint8_t STORAGE_CLASS = Flushable ? 61 : 60;

        // A new record with the given count, registered with the fixture's list.
        TestInstance(new_instance_t, const swine_ptr<Fixture> &fixture, std::uint8_t refs)
            : v_object(new_instance, *fixture, {}), m_gc0(fixture->getGC0())
        {
            registerOps();
            modify().m_refs = refs;
            m_gc0->add(this);
        }
        // The record at the address, registered again (as opened).
        TestInstance(const swine_ptr<Fixture> &fixture, AddressType address)
            : v_object(*fixture, address), m_gc0(fixture->getGC0())
        {
            registerOps();
            m_gc0->addOpened(this);
        }
        ~TestInstance()
        {
            if (m_gc0) {
                m_gc0->erase(this);
            }
        }
        TestInstance(const TestInstance &) = delete;
        TestInstance &operator=(const TestInstance &) = delete;

        std::string name() const { return std::string(Flushable ? "F" : "T") + std::to_string(getAddress()); }

        static std::uint32_t registerOps()
        {
            static const std::uint32_t index = GC0_SharedState::instance()->registerType<TestInstance>(
                STORAGE_CLASS, GC0_TypeOps{&hasRefs, &drop, &detachOp, &commitOp, &typedAddress, &dropByAddress,
                                           Flushable ? &flushOp : nullptr});
            return index;
        }

    private:
        GC0 *m_gc0;

        static TestInstance &of(const void *instance)
        {
            return *static_cast<TestInstance *>(const_cast<void *>(instance));
        }
        static bool hasRefs(const void *instance) { return of(instance)->m_refs != 0; }
        static void drop(void *instance)
        {
            gcEvents().push_back("drop " + of(instance).name());
            of(instance).destroy();
        }
        static void detachOp(void *instance)
        {
            gcEvents().push_back("detach " + of(instance).name());
            of(instance).detach();
        }
        static void commitOp(void *instance)
        {
            gcEvents().push_back("commit " + of(instance).name());
            of(instance).detach();
        }
        static GC0_TypeOps::Address typedAddress(const void *instance)
        {
            return {of(instance).getAddress() << 14, STORAGE_CLASS};
        }
        static void dropByAddress(swine_ptr<Fixture> &fixture, std::uint64_t address)
        {
            gcEvents().push_back("dropByAddress " + std::string(Flushable ? "F" : "T") + std::to_string(address));
            TestInstance opened(fixture, address);
        }
        static void flushOp(void *instance, bool discard)
        {
            gcEvents().push_back(std::string(discard ? "discard " : "flush ") + of(instance).name());
        }
    };

    using PlainInstance = TestInstance<false>;
    using FlushableInstance = TestInstance<true>;

}
