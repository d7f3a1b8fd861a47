// Snapshot views of the file-backed prefix: which states can be opened, the
// refusals of a view, borrowing the head's locks without seeing its later writes,
// and reads of every committed state against a model.
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/PrefixViewImpl.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        using Bytes = std::vector<std::uint8_t>;
        // Page size used both to create the storage and to compute offsets: page n's test bytes
        // sit at n * P + 8. AViewRefusesToChange checks that a view reports this same size.
        constexpr std::uint64_t P = 4096;
        const FlagSet<AccessOptions> READ = AccessOptions::read;
        const FlagSet<AccessOptions> READ_WRITE = AccessOptions::read | AccessOptions::write;

        // Each test starts on new storage in a temporary directory, with a read-write prefix
        // already open.
        class PrefixViewTest : public test::TempDirTest
        {
        protected:
            // Counter shared by the recycler and the prefix; it is declared first, so it is
            // destroyed after both.
            std::atomic<std::int64_t> meter{0};
            std::unique_ptr<CacheRecycler> recycler;
            std::shared_ptr<PrefixImpl> prefix;

            void SetUp() override
            {
                TempDirTest::SetUp();
                // The storage file must exist before open(), which only constructs a BDevStorage
                // on m_path with the requested access.
                BDevStorage::create(m_path, P, 16128);
                open(AccessType::read_write);
            }

            void TearDown() override
            {
                // The prefix holds a raw pointer to the recycler, so it is released first.
                prefix.reset();
                recycler.reset();
                TempDirTest::TearDown();
            }

            void open(AccessType type)
            {
                // The old prefix still points at the old recycler, so it is dropped before that
                // recycler is replaced on the next line.
                prefix.reset();
                recycler = std::make_unique<CacheRecycler>(1 << 24, &meter);
                prefix = std::make_shared<PrefixImpl>("px", &meter, recycler.get(),
                                                      std::make_shared<BDevStorage>(m_path, type));
            }

            // Writes `value` into a few bytes of the page and commits.
            void commitByte(std::uint64_t page, std::uint8_t value)
            {
                {
                    // The inner braces end the mapping before commit() runs, so the written bytes
                    // are no longer held.
                    auto range = prefix->mapRange(page * P + 8, 4, READ_WRITE);
                    std::memset(range.modify(), value, 4);
                }
                prefix->commit();
            }

            static std::uint8_t byteAt(Prefix &p, std::uint64_t page)
            {
                // The temporary range lives until the end of the full expression, so the
                // dereferenced buffer stays valid. This works through the Prefix base for both the
                // head and a view.
                return *static_cast<const std::uint8_t *>(p.mapRange(page * P + 8, 4, READ).getBuffer());
            }

            // Passes when fn throws any std::exception whose what() contains text, and fails when
            // fn returns normally.
            template <typename Fn> static void expectMessage(Fn fn, const std::string &text)
            {
                try {
                    fn();
                    ADD_FAILURE() << "no exception, expected: " << text;
                } catch (const std::exception &e) {
                    EXPECT_NE(std::string::npos, std::string(e.what()).find(text)) << e.what();
                }
            }
        };

        TEST_F(PrefixViewTest, WhichStatesCanBeOpened)
        {
            expectMessage([&] { prefix->getSnapshot(); }, "Unable to create snapshot, no data transaction yet");
            EXPECT_THROW(prefix->getSnapshot(), InputException);
            commitByte(0, 1);
            commitByte(0, 2);
            // Two commits produce states 1 and 2, and the head reports 3. The default snapshot is
            // therefore 2, and state 1 can still be opened.
            ASSERT_EQ(3u, prefix->getStateNum(false));
            EXPECT_EQ(2u, prefix->getSnapshot()->getStateNum(false));
            EXPECT_EQ(1u, prefix->getSnapshot(1)->getStateNum(true));
            // 0 is refused, and so is the head's own uncommitted 3 and anything beyond it. The
            // message names the prefix "px" and the number.
            for (std::uint32_t s : {0u, 3u, 4u}) {
                SCOPED_TRACE(s);
                expectMessage([&] { prefix->getSnapshot(s); },
                              "Requested state number is not available (px): " + std::to_string(s));
                EXPECT_THROW(prefix->getSnapshot(s), InputException);
            }
            // A reader opens any state up to the one it applied.
            open(AccessType::read_only);
            // After reopening read-only, the latest applied state is 2, and asking for 3 is
            // refused.
            EXPECT_EQ(2u, prefix->getSnapshot()->getStateNum(false));
            EXPECT_EQ(2u, prefix->getSnapshot(2)->getStateNum(false));
            EXPECT_THROW(prefix->getSnapshot(3), InputException);
        }

        TEST_F(PrefixViewTest, AViewRefusesToChange)
        {
            commitByte(0, 1);
            auto view = prefix->getSnapshot();
            EXPECT_EQ(AccessType::read_only, view->getAccessType());
            EXPECT_EQ(P, view->getPageSize());
            EXPECT_EQ(0u, view->getDirtySize());
            // A view has nothing dirty, so flushing returns 0 whatever the limit.
            EXPECT_EQ(0u, view->flushDirty(1 << 20));
            EXPECT_FALSE(view->refresh());
            EXPECT_EQ(0u, view->completeRefresh());
            // The view shares the head's storage object rather than holding one of its own.
            EXPECT_EQ(&prefix->getStorage(), &view->getStorage());
            // Each entry pairs a refused call with the text its exception must contain.
            const std::pair<const char *, std::function<void()>> refusals[] = {
                {"PrefixViewImpl::commit: cannot commit snapshot", [&] { view->commit(); }},
                {"PrefixViewImpl::getLastUpdated: cannot get last updated timestamp from snapshot",
                 [&] { view->getLastUpdated(); }},
                {"PrefixViewImpl::getSnapshot: cannot create snapshot from snapshot", [&] { view->getSnapshot(); }},
                {"Atomic operations not supported by this prefix implementation", [&] { view->beginAtomic(); }},
                {"Atomic operations not supported by this prefix implementation", [&] { view->endAtomic(); }},
                {"Atomic operations not supported by this prefix implementation", [&] { view->cancelAtomic(); }},
            };
            for (const auto &[text, fn] : refusals) {
                SCOPED_TRACE(text);
                // Each call runs twice, once to check the exception type and once to check the
                // text, so every refusal must throw on each call.
                EXPECT_THROW(fn(), InternalException);
                expectMessage(fn, text);
            }
            view->close();
            // Asking to write yields a read mapping (of its own, the head holding nothing).
            view.reset();
            open(AccessType::read_write);
            view = prefix->getSnapshot();
            {
                auto range = view->mapRange(8, 4, READ_WRITE);
                // Although READ_WRITE was asked for, the lock carries only read access.
                EXPECT_EQ(FlagSet<AccessOptions>(AccessOptions::read), range.getLock()->getAccessOptions());
                // The byte committed before reopening is still visible.
                EXPECT_EQ(1, *static_cast<const std::uint8_t *>(range.getBuffer()));
            }
            EXPECT_EQ(0u, prefix->getDirtySize());
            // Mapping through the view left the head with nothing dirty, so commit keeps the state
            // number at 2.
            EXPECT_EQ(2u, prefix->commit());
        }

        TEST_F(PrefixViewTest, BorrowsTheHeadsVersionAndKeepsItsBytes)
        {
            // Page 0 last changes at 3; page 1 at 1, 2, 4, 5, 6.
            commitByte(1, 10);
            commitByte(1, 20);
            commitByte(0, 33);
            commitByte(1, 40);
            commitByte(1, 50);
            ASSERT_EQ(6u, prefix->getStateNum(false));
            // Page 0 last changed at state 3, and nothing until state 5 changes it. The head's
            // cached version is therefore valid for the view.
            auto head = prefix->mapRange(0 * P + 8, 4, READ); // cached at state 3
            auto view = prefix->getSnapshot(5);
            auto seen = view->mapRange(0 * P + 8, 4, READ);
            // The view reuses the head's lock instead of reading its own copy, and marks it
            // borrowed.
            EXPECT_EQ(head.getLock(), seen.getLock());
            EXPECT_TRUE(seen.getLock()->isBorrowed());
            // This commit touches only page 1, so the borrowed page 0 is unaffected.
            commitByte(1, 60);
            ASSERT_EQ(7u, prefix->getStateNum(false));
            // The head's read mapping is released so the head can map page 0 for writing.
            head.release();
            {
                auto range = prefix->mapRange(0 * P + 8, 4, READ_WRITE);
                EXPECT_NE(seen.getLock(), range.getLock()); // copied, not re-stamped
                std::memset(range.modify(), 77, 4);
            }
            // The view's borrowed bytes keep 33 while the head has written 77 but not yet
            // committed it.
            EXPECT_EQ(33, *static_cast<const std::uint8_t *>(seen.getBuffer()));
            EXPECT_EQ(33, byteAt(*view, 0));
            prefix->commit();
            EXPECT_EQ(77, byteAt(*prefix, 0));
            EXPECT_EQ(33, byteAt(*view, 0));
            // Page 1 at state 5 holds the value from the fifth commit.
            EXPECT_EQ(50, byteAt(*view, 1));
        }

        TEST_F(PrefixViewTest, ReadsItsOwnCopyWhenTheHeadHoldsANewerVersion)
        {
            commitByte(1, 1);
            commitByte(1, 2);
            commitByte(0, 33); // 3
            commitByte(1, 4);
            commitByte(1, 5);
            commitByte(0, 66); // 6
            // The head caches page 0 at state 6 (value 66). That is newer than the view's state 5,
            // so the view cannot borrow it.
            auto head = prefix->mapRange(8, 4, READ); // state 6
            auto view = prefix->getSnapshot(5);
            auto seen = view->mapRange(8, 4, READ);
            // The view gets a lock of its own holding the state 3 version.
            EXPECT_NE(head.getLock(), seen.getLock());
            EXPECT_FALSE(head.getLock()->isBorrowed());
            EXPECT_EQ(33, *static_cast<const std::uint8_t *>(seen.getBuffer()));
            EXPECT_EQ(66, *static_cast<const std::uint8_t *>(head.getBuffer()));
            // A page first written after the view's state does not exist for it.
            commitByte(2, 9);
            auto older = prefix->getSnapshot(6);
            // Page 2 is first written at state 7, so a view at 6 fails to read it with
            // IOException, while the latest view (7) reads 9.
            EXPECT_THROW(byteAt(*older, 2), IOException);
            EXPECT_EQ(9, byteAt(*prefix->getSnapshot(), 2));
        }

        TEST_F(PrefixViewTest, EveryCommittedStateReadsAsItWasCommitted)
        {
            // Wide ranges too: pages of one range last changed at different states.
            std::vector<Bytes> states{Bytes()};
            // Three full pages plus a 100-byte tail, so one range spans four pages.
            Bytes model(3 * P + 100, 0);
            for (std::uint8_t round = 1; round <= 8; ++round) {
                auto range = prefix->mapRange(0, model.size(), READ_WRITE);
                auto *b = static_cast<std::uint8_t *>(range.modify());
                // Round 1 writes offset P+1 (page 1), 2 writes 2P+2, 3 writes 3P+3 (the tail
                // page), 4 writes offset 4 (page 0), and so on up to 8. Every offset stays below
                // 3P+100, so the min only guards the end.
                const std::uint64_t at = (round % 4) * P + round; // one page (or the tail) per round
                b[std::min<std::uint64_t>(at, model.size() - 1)] = round;
                model[std::min<std::uint64_t>(at, model.size() - 1)] = round;
                range.release();
                prefix->commit();
                // states[k] is the model after the k-th commit, which is state k. Index 0 is never
                // opened.
                states.push_back(model);
            }
            for (std::uint32_t s = 1; s < states.size(); ++s) {
                SCOPED_TRACE(s);
                auto view = prefix->getSnapshot(s);
                auto range = view->mapRange(0, model.size(), READ);
                const auto *b = static_cast<const std::uint8_t *>(range.getBuffer());
                // All four pages are compared in one read, including pages whose last change came
                // at an earlier state than s.
                EXPECT_EQ(states[s], Bytes(b, b + model.size()));
            }
        }

    }
}
