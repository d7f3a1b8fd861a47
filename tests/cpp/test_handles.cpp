/*
 * Tests the handles that open records in a Memspace: the typed v_object, the untyped vtypeless and
 * vln_ptr. Each test builds its handles over a memspace whose prefix and allocator log every
 * mapping and allocation request. It then compares the handle's state bits and access options, and
 * those logs, against what each operation should cause. Together the tests pin down when a handle
 * maps, maps again, gets listed as modified, frees or refuses to be used.
 */
#include "core/memory/Memspace.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/v_object.hpp"
#include "core/vspace/vln_ptr.hpp"
#include "support/RecordingPrefix.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

namespace vln
{
    namespace
    {
        // Passed with the event log to the recording prefix that every test's memspace reads
        // through.
        constexpr std::uint64_t PAGE = 4096;

        // existing() writes m_first at offset 0 and m_second at offset 8, so these must stay two
        // consecutive 64-bit words.
        struct o_pair
        {
            std::uint64_t m_first = 0;
            std::uint64_t m_second = 0;
        };

        // A tree node: links in words 0 (parent), 1 (left) and 2 (right).
        struct o_link_node
        {
            // Each word holds a raw record address; getLink(word) opens it as another handle of
            // this type.
            std::uint64_t m_links[3] = {};
            std::uint32_t m_key = 0;
        };

        // A record whose length is its allocation's.
        struct o_blob
        {
            // With variable_size set, the test expects the allocation to be measure(length) bytes,
            // for example 4 + 100 = 104 for a length of 100. Later mappings are expected to use
            // that allocation size, not sizeof(o_blob).
            static constexpr bool variable_size = true;
            std::uint32_t m_length;
            std::uint8_t m_bytes[1];

            static std::size_t measure(std::uint32_t length) { return sizeof(std::uint32_t) + length; }
            explicit o_blob(std::uint32_t length) : m_length(length) {}
        };

        // Notes what its constructor could see of the memspace, and what it frees.
        Memspace *g_constructing_in = nullptr;
        // The constructor dereferences g_constructing_in, so a test must point it at the memspace
        // around construction and clear it afterwards. destroy() frees the owned allocation, and
        // the test expects that free to come before the record's own.
        struct o_owner
        {
            std::uint64_t m_owned;
            std::size_t m_listed_at_construction;

            explicit o_owner(std::uint64_t owned)
                : m_owned(owned), m_listed_at_construction(g_constructing_in->getModifiedCount())
            {
            }
            void destroy(Memspace &memspace) const { memspace.free(m_owned); }
        };

        // A minimal v_object subclass constructible from an mptr, which is the form vln_ptr opens.
        struct OpenedContainer : v_object<o_pair>
        {
            explicit OpenedContainer(const mptr &ptr) : v_object<o_pair>(ptr) {}
        };

        // Each test gets a fresh log, prefix, allocator and memspace, so request counts start at
        // zero.
        class HandleTest : public ::testing::Test
        {
        protected:
            test::EventLog log;
            std::shared_ptr<test::RecordingPrefix> prefix = std::make_shared<test::RecordingPrefix>(log, PAGE);
            std::shared_ptr<test::RecordingAllocator> allocator = std::make_shared<test::RecordingAllocator>(log);
            // Declared after prefix and allocator because members are initialised in declaration
            // order, and the memspace is built from both.
            Memspace space{prefix, allocator};

            // An existing record: allocated, with stored content, not yet opened.
            AddressType existing(std::uint64_t first, std::uint64_t second = 0)
            {
                // Allocating through the memspace lets the allocator record the size, and poke
                // stores content without logging a mapping request. That is why tests that use
                // this record still see zero requests.
                const AddressType address = space.alloc(sizeof(o_pair));
                prefix->poke(address, first);
                prefix->poke(address + 8, second);
                return address;
            }
            // Counts mapping requests the prefix has logged; tests compare it with expected totals
            // to prove a mapping was or was not repeated.
            std::size_t requests() const { return prefix->m_requests.size(); }
        };

        TEST_F(HandleTest, FetchMapsOnceForReading)
        {
            const AddressType address = existing(5, 6);
            v_object<o_pair> handle(space, address, AccessOptions::no_cache);
            // A handle opened by address starts unmapped; state 0 means neither STATE_READ nor
            // STATE_WRITE.
            EXPECT_EQ(0, handle.getState());
            EXPECT_EQ(5u, handle->m_first);
            EXPECT_EQ(6u, handle.fetch().m_second);
            // Two reads, through operator-> and fetch(), produce one request carrying read plus
            // the handle's own no_cache option.
            ASSERT_EQ(1u, requests());
            const auto &request = prefix->m_requests[0];
            EXPECT_EQ(address, request.address);
            EXPECT_EQ(sizeof(o_pair), request.size);
            EXPECT_EQ(AccessOptions::read | AccessOptions::no_cache, request.access);
            EXPECT_EQ(vtypeless::STATE_READ, handle.getState());
            // A fixed-size record never asks the allocator for its size.
            EXPECT_EQ(0, allocator->m_size_queries);
        }

        TEST_F(HandleTest, ModifyGivesUpTheReadMappingBeforeMappingForWriting)
        {
            v_object<o_pair> handle(space, existing(1));
            handle.fetch();
            // Kept weak so it does not itself count as a reference when the write request is
            // checked.
            std::weak_ptr<ResourceLock> read_lock = handle.getRange().getLock();
            handle.modify().m_second = 9;
            ASSERT_EQ(2u, requests());
            // The only holder of the lock was the handle, and it let go first.
            EXPECT_EQ(0, prefix->m_requests[1].other_refs);
            EXPECT_EQ(AccessOptions::read | AccessOptions::write, prefix->m_requests[1].access);
            EXPECT_EQ(vtypeless::STATE_READ | vtypeless::STATE_WRITE, handle.getState());
            EXPECT_TRUE(handle.getRange().getLock()->isDirty());
            EXPECT_FALSE(read_lock.expired()); // same page lock, kept by the prefix
            // Writable includes readable: no further mapping.
            EXPECT_EQ(9u, handle->m_second);
            EXPECT_EQ(2u, requests());
        }

        // A handle is listed when it becomes writable, not on every modify(). Detaching resets the
        // state, so the next modify() lists it a second time, leaving the same pointer twice.
        TEST_F(HandleTest, ModifyListsTheHandleOncePerTransition)
        {
            v_object<o_pair> handle(space, existing(1));
            handle.modify();
            handle.modify();
            EXPECT_EQ(1u, space.getModifiedCount());
            handle.detach();
            EXPECT_EQ(0, handle.getState());
            handle.modify();
            EXPECT_EQ((std::vector<vtypeless *>{&handle, &handle}), space.getModified());
        }

        TEST_F(HandleTest, DetachOfAnUnmappedHandleDoesNothing)
        {
            v_object<o_pair> handle(space, existing(1));
            // Detaching an unmapped handle issues no request and leaves the state at 0.
            handle.detach();
            EXPECT_EQ(0, handle.getState());
            EXPECT_EQ(0u, requests());
            // A detached handle maps the current contents again.
            handle.fetch();
            // Storage changes while the handle is mapped; after detach the next access must see
            // 77, which takes a second request.
            prefix->poke(handle.getAddress(), 77);
            handle.detach();
            EXPECT_EQ(77u, handle->m_first);
            EXPECT_EQ(2u, requests());
        }

        TEST_F(HandleTest, ACopySharesTheMapping)
        {
            v_object<o_pair> source(space, existing(3));
            source.fetch();
            {
                // The copy takes the source's state, lock and data pointer without a new request.
                // Detaching it later leaves the source mapped.
                v_object<o_pair> copy(source);
                EXPECT_EQ(vtypeless::STATE_READ, copy.getState());
                EXPECT_EQ(source.getRange().getLock(), copy.getRange().getLock());
                EXPECT_EQ(source.getData(), copy.getData());
                EXPECT_TRUE(copy == source);
                copy.detach();
                EXPECT_FALSE(copy.isMapped());
            }
            EXPECT_TRUE(source.isMapped());
            EXPECT_EQ(3u, source->m_first);
            EXPECT_EQ(1u, requests());

            v_object<o_pair> assigned;
            // Assigning into a default handle shares the mapping in the same way as copying.
            assigned = source;
            EXPECT_EQ(source.getRange().getLock(), assigned.getRange().getLock());
            EXPECT_EQ(source.getAddress(), assigned.getAddress());
        }

        TEST_F(HandleTest, AMovedFromHandleIsNull)
        {
            v_object<o_pair> source(space, existing(4), AccessOptions::no_cache);
            source.fetch();
            const auto lock = source.getRange().getLock();
            // Moving carries the lock and the no_cache option to the target and resets the source
            // to address 0, no memspace, state 0 and an empty range.
            v_object<o_pair> target(std::move(source));
            EXPECT_EQ(0u, source.getAddress());
            EXPECT_EQ(nullptr, source.getMemspacePtr());
            EXPECT_EQ(0, source.getState());
            EXPECT_TRUE(source.getRange().isEmpty());
            EXPECT_EQ(lock, target.getRange().getLock());
            EXPECT_EQ(AccessOptions::no_cache, target.getAccessOptions());
            EXPECT_EQ(4u, target->m_first);
            // Using it again is refused instead of mapping through nothing.
            EXPECT_THROW(source.fetch(), InternalException);
        }

        TEST_F(HandleTest, ANewInstanceIsWritableAndListedBeforeItsRecordIsBuilt)
        {
            const AddressType owned = space.alloc(8);
            // Read by o_owner's constructor to count listed handles while the record is being
            // built.
            g_constructing_in = &space;
            v_object<o_owner, 2> handle(new_instance, space, AccessOptions::no_cache, std::uint64_t(owned));
            g_constructing_in = nullptr;
            // A count of 1 shows the handle was already listed before the o_owner constructor ran.
            EXPECT_EQ(1u, handle->m_listed_at_construction);
            EXPECT_EQ(vtypeless::STATE_READ | vtypeless::STATE_WRITE, handle.getState());
            EXPECT_EQ(AccessOptions::no_cache, handle.getAccessOptions());
            // Slot from the type, realm 0, locality 1 for no_cache.
            const auto &request = allocator->m_requests.back();
            EXPECT_EQ(sizeof(o_owner), request.size);
            EXPECT_EQ(2u, request.slot_num);
            EXPECT_EQ(0, request.realm_id);
            EXPECT_EQ(1, request.locality);
            // New bytes are mapped for writing, never read.
            ASSERT_EQ(1u, requests());
            // A new record's bytes are requested with write and no_cache only; they are never read
            // first.
            EXPECT_EQ(AccessOptions::write | AccessOptions::no_cache, prefix->m_requests[0].access);
            EXPECT_TRUE(handle.getRange().getLock()->isDirty());

            const AddressType address = handle.getAddress();
            // Runs o_owner::destroy before the record is freed, so owned is freed first, then
            // address; the handle ends null and unmapped.
            handle.destroy();
            EXPECT_EQ((std::vector<std::uint64_t>{owned, address}), allocator->m_freed);
            EXPECT_EQ(0u, handle.getAddress());
            EXPECT_EQ(0, handle.getState());
        }

        TEST_F(HandleTest, NewInstancesTakeLocalityFromTheAccessOptions)
        {
            // Without no_cache the allocation asks for locality 0.
            v_object<o_pair> plain(new_instance, space, {});
            EXPECT_EQ(0, allocator->m_requests.back().locality);
            vtypeless untyped;
            // With no_cache the locality becomes 1; the last argument shows up as realm_id 1 in
            // the request.
            untyped.initNew(space, 40, AccessOptions::no_cache, 0, 1);
            EXPECT_EQ(1, allocator->m_requests.back().locality);
            EXPECT_EQ(1, allocator->m_requests.back().realm_id);
            EXPECT_EQ(40u, allocator->m_requests.back().size);
            // Both new handles are writable, so each was listed once.
            EXPECT_EQ(2u, space.getModifiedCount());
        }

        TEST_F(HandleTest, InitNewUniqueSplitsTheUniqueAddress)
        {
            allocator->m_next_instance_id = 0x2A5;
            vtypeless handle;
            std::uint16_t instance_id = 0;
            // instance_id is an out parameter filled from the allocator's next instance id.
            handle.initNewUnique(space, 24, {}, instance_id, 0, 1);
            const auto &request = allocator->m_requests.back();
            EXPECT_TRUE(request.unique);
            EXPECT_EQ(1, request.realm_id);
            EXPECT_EQ(0x2A5u, instance_id);
            // The handle's address is a live allocation and is the address of the latest mapping
            // request.
            EXPECT_TRUE(allocator->m_sizes.contains(handle.getAddress()));
            EXPECT_EQ(prefix->m_requests.back().address, handle.getAddress());
            EXPECT_TRUE(handle.isWritable());
        }

        TEST_F(HandleTest, AFailedAllocationOrMappingLeavesNothingBehind)
        {
            test::EventLog other_log;
            // Built with extra limits so its first allocation fails with out of memory.
            auto full = std::make_shared<test::RecordingAllocator>(other_log, 0x1000, 8);
            Memspace tight(prefix, full);
            try {
                // Allocation fails before anything is mapped, so the handle is never listed.
                v_object<o_pair> handle(new_instance, tight, {});
                FAIL() << "no exception";
            } catch (const InternalException &e) {
                EXPECT_EQ("Allocator: out of memory\n", e.getMessage());
            }
            EXPECT_EQ(0u, tight.getModifiedCount());

            // Here allocation succeeds but the mapping fails. The test expects the allocation to
            // be freed and its recorded size dropped, with nothing listed.
            prefix->m_fail_next = true;
            EXPECT_THROW((v_object<o_pair>(new_instance, space, {})), IOException);
            EXPECT_EQ(0u, space.getModifiedCount());
            ASSERT_EQ(1u, allocator->m_freed.size());
            EXPECT_FALSE(allocator->m_sizes.contains(allocator->m_freed[0]));
        }

        TEST_F(HandleTest, AFailedWritableMappingLeavesTheHandleUnmapped)
        {
            v_object<o_pair> handle(space, existing(8));
            handle.fetch();
            prefix->m_fail_next = true;
            // A failed write request also loses the read mapping: state 0, empty range and no
            // listing.
            EXPECT_THROW(handle.modify(), IOException);
            EXPECT_EQ(0, handle.getState());
            EXPECT_TRUE(handle.getRange().isEmpty());
            EXPECT_EQ(0u, space.getModifiedCount());
            // The next access maps again instead of using what was dropped.
            EXPECT_EQ(8u, handle->m_first);
            handle.modify().m_first = 9;
            EXPECT_EQ(1u, space.getModifiedCount());

            v_object<o_pair> unread(space, existing(2));
            prefix->m_fail_next = true;
            // A failed first read leaves the handle unmapped, so the next access retries and
            // succeeds.
            EXPECT_THROW(unread.fetch(), IOException);
            EXPECT_EQ(0, unread.getState());
            EXPECT_EQ(2u, unread->m_first);
        }

        TEST_F(HandleTest, VariableSizeRecordsMapTheirAllocation)
        {
            v_object<o_blob> blob(new_instance, space, {}, std::uint32_t(100));
            EXPECT_EQ(o_blob::measure(100), allocator->m_requests.back().size);
            blob.detach();
            // After detach the handle maps measure(100) bytes again, using the size it learned
            // when allocating, without asking the allocator.
            EXPECT_EQ(100u, blob->m_length);
            EXPECT_EQ(o_blob::measure(100), prefix->m_requests.back().size);
            blob.detach();
            blob.modify();
            // The handle that allocated the record knows its size already.
            EXPECT_EQ(0, allocator->m_size_queries);

            // A handle opened by address asks once, however often it maps.
            vtypeless untyped(space, blob.getAddress());
            EXPECT_EQ(blob.getData(), static_cast<const void *>(untyped.getData()));
            EXPECT_EQ(o_blob::measure(100), prefix->m_requests.back().size);
            untyped.detach();
            EXPECT_EQ(blob.getData(), static_cast<const void *>(untyped.getData()));
            // Only one size query after mapping twice shows the size is kept across detach.
            EXPECT_EQ(1, allocator->m_size_queries);
        }

        TEST_F(HandleTest, LinksOpenTheAddressesInWordsZeroToTwo)
        {
            v_object<o_link_node> node(new_instance, space, AccessOptions::no_cache);
            std::vector<AddressType> children;
            for (std::uint32_t key : {10u, 20u, 30u}) {
                // Each child stores its key and is released at the end of the iteration; only its
                // address is kept.
                v_object<o_link_node> child(new_instance, space, {});
                child.modify().m_key = key;
                children.push_back(child.getAddress());
            }
            for (int word = 0; word < 3; ++word) {
                node.modify().m_links[word] = children[word];
            }
            // Releases the node's write mapping before its links are read.
            node.detach();
            for (unsigned word = 0; word < 3; ++word) {
                SCOPED_TRACE(word);
                const auto link = node.getLink(word);
                EXPECT_EQ(children[word], link.getAddress());
                EXPECT_EQ(&space, link.getMemspacePtr());
                // Links come back unmapped with empty options, even though the node itself was
                // opened with no_cache.
                EXPECT_EQ(0, link.getState());
                EXPECT_TRUE(link.getAccessOptions().empty());
                // Dereferencing the link maps the child and reads the key stored for that word:
                // 10, 20 or 30.
                EXPECT_EQ(10u * (word + 1), link->m_key);
            }
            // A null handle gives a null handle and maps nothing.
            const std::size_t before = requests();
            // Opening a link from a null handle returns a null handle without any mapping request.
            const v_object<o_link_node> null_link = v_object<o_link_node>().getLink(1);
            EXPECT_TRUE(null_link.isNull());
            EXPECT_EQ(nullptr, null_link.getMemspacePtr());
            EXPECT_EQ(before, requests());
        }

        TEST_F(HandleTest, VlnPtrOpensItsContainerWithoutMapping)
        {
            vln_ptr<OpenedContainer> unset;
            try {
                // Opening an unset pointer throws, and the error names vln_ptr.hpp as its source.
                unset(space);
                FAIL() << "no exception";
            } catch (const InternalException &e) {
                EXPECT_EQ("Use of the uninitialized v_object\n", e.getMessage());
                EXPECT_EQ("core/vspace/vln_ptr.hpp", e.getFile());
            }
            // A vln_ptr holds nothing but the 8-byte address.
            static_assert(sizeof(vln_ptr<OpenedContainer>) == 8);
            const vln_ptr<OpenedContainer> set(existing(12));
            // Opening builds an unmapped container with empty options; mapping waits until the
            // first access, so the request count is still 0.
            OpenedContainer opened = set(space);
            EXPECT_EQ(set.getAddress(), opened.getAddress());
            EXPECT_EQ(0, opened.getState());
            EXPECT_TRUE(opened.getAccessOptions().empty());
            EXPECT_EQ(0u, requests());
            EXPECT_EQ(12u, opened->m_first);
        }

        TEST_F(HandleTest, ThreadsMappingOneHandleMapItOnce)
        {
            for (int round = 0; round < 20; ++round) {
                v_object<o_pair> handle(space, existing(round));
                // Cleared so the count below covers only the threads' accesses.
                prefix->m_requests.clear();
                constexpr int THREADS = 8;
                // Releases all eight threads together, so their first accesses race on the same
                // unmapped handle.
                std::barrier start(THREADS);
                std::atomic<int> wrong = 0;
                std::vector<std::thread> threads;
                for (int t = 0; t < THREADS; ++t) {
                    threads.emplace_back([&] {
                        start.arrive_and_wait();
                        if (handle->m_first != static_cast<std::uint64_t>(round)) {
                            ++wrong;
                        }
                    });
                }
                for (auto &thread : threads) {
                    thread.join();
                }
                EXPECT_EQ(0, wrong.load());
                // However the threads interleave, every one reads the stored value and exactly one
                // mapping is requested; 20 rounds give the race more chances to show.
                EXPECT_EQ(1u, requests());
            }
        }
    }
}
