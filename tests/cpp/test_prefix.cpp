/*
 * Tests what the Prefix base class does when a subclass supplies only the required overrides.
 * MinimalPrefix answers every pure virtual with a fixed value and owns a Storage0, so each
 * optional operation runs the base code. RefreshingPrefix adds refresh and completeRefresh
 * overrides whose results the test controls, to observe how refreshAndComplete chains the two. The
 * tests cover the refresh chain, the empty statistics and refresh defaults, and the
 * InternalException that the base raises for atomic sections, including the function and file it
 * records.
 */
#include "core/memory/Prefix.hpp"
#include "core/storage/Storage0.hpp"
#include "core/utils/Exceptions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vln
{
    namespace
    {
        // Supplies only what the interface requires, so every optional operation
        // shows the base behaviour; refresh can be switched on to see the forwarding.
        class MinimalPrefix : public Prefix
        {
        public:
            // The name given to the base constructor is what getName must return in the
            // base-behaviour test.
            MinimalPrefix() : Prefix("/test/minimal"), m_storage(4096) {}

            // Each override returns an empty or zero result, so none of them can affect the
            // outcome of the base operations under test.
            MappedRange mapRange(std::uint64_t, std::uint64_t, FlagSet<AccessOptions>) override { return {}; }
            std::uint64_t getPageSize() const override { return 4096; }
            std::uint32_t getStateNum(bool) const override { return 0; }
            std::uint32_t commit(ProcessTimer *) override { return 0; }
            void close(ProcessTimer *) override {}
            std::uint64_t getLastUpdated() const override { return 0; }
            AccessType getAccessType() const override { return AccessType::read_only; }
            BaseStorage &getStorage() override { return m_storage; }
            std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t>) override { return nullptr; }
            std::uint64_t getDirtySize() const override { return 0; }
            std::uint64_t flushDirty(std::uint64_t) override { return 0; }

        private:
            // Built with the same 4096 that getPageSize reports, and handed out by reference from
            // getStorage.
            Storage0 m_storage;
        };

        class RefreshingPrefix : public MinimalPrefix
        {
        public:
            // Returned as is by refresh; the test flips it to decide whether refreshAndComplete
            // should go on to completeRefresh.
            bool m_has_news = false;
            // Counts completeRefresh calls, so a test can tell whether refreshAndComplete stopped
            // after refresh.
            int m_completions = 0;

            bool refresh() override { return m_has_news; }
            std::uint64_t completeRefresh() override
            {
                ++m_completions;
                // A distinctive value, so the test can see that refreshAndComplete passes on the
                // result of completeRefresh rather than producing its own.
                return 42;
            }
        };

        TEST(PrefixTest, RefreshAndCompleteAppliesOnlyWhenThereIsSomethingNew)
        {
            RefreshingPrefix prefix;
            // With refresh reporting nothing new, the result is 0 and completeRefresh is never
            // reached.
            EXPECT_EQ(0u, prefix.refreshAndComplete());
            EXPECT_EQ(0, prefix.m_completions);
            prefix.m_has_news = true;
            EXPECT_EQ(42u, prefix.refreshAndComplete());
            EXPECT_EQ(1, prefix.m_completions);
        }

        TEST(PrefixTest, BaseBehaviourHasNoRefreshAndNoStatistics)
        {
            MinimalPrefix prefix;
            EXPECT_EQ("/test/minimal", prefix.getName());
            EXPECT_FALSE(prefix.refresh());
            EXPECT_EQ(0u, prefix.completeRefresh());
            EXPECT_EQ(0u, prefix.refreshAndComplete());
            int calls = 0;
            // The callback only counts calls; with clearExpired run in between, the count must
            // still be 0 for the base.
            prefix.getStats([&](const std::string &, std::uint64_t) { ++calls; });
            prefix.clearExpired();
            EXPECT_EQ(0, calls);
        }

        TEST(PrefixTest, AtomicSectionsAreRefusedByTheBase)
        {
            struct Case
            {
                const char *function;
                std::function<void(Prefix &)> call;
            };
            // Each case pairs a call with the qualified name the exception must record, so one
            // loop checks all three entry points.
            const Case cases[] = {
                {"vln::Prefix::beginAtomic", [](Prefix &p) { p.beginAtomic(); }},
                {"vln::Prefix::endAtomic", [](Prefix &p) { p.endAtomic(); }},
                {"vln::Prefix::cancelAtomic", [](Prefix &p) { p.cancelAtomic(); }},
            };
            MinimalPrefix prefix;
            for (const auto &c : cases) {
                SCOPED_TRACE(c.function);
                try {
                    c.call(prefix);
                    // Reached only when the call returns normally, which the base must never
                    // allow.
                    ADD_FAILURE() << "no exception";
                } catch (const InternalException &e) {
                    EXPECT_EQ("Atomic operations not supported by this prefix implementation\n", e.getMessage());
                    EXPECT_EQ(c.function, e.getFunction());
                    EXPECT_EQ("core/memory/Prefix.cpp", e.getFile());
                }
            }
        }
    }
}
