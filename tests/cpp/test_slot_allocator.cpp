/*
 * Checks that SlotAllocator routes each allocation by slot number. Slot 0 goes to the general
 * allocator given at construction, and every other slot goes to an allocator registered with
 * setSlot, which receives the request with slot number 0. Free, size and allocation queries and
 * contains all go to the general allocator, whatever the address. Commit and detach visit the
 * general allocator first and then the slots in ascending order. LoggingAllocator is a bump
 * allocator that appends each call it sees to a log shared by all its instances, so one log
 * records the order of calls across allocators. The fixture registers a bounded slab in slot 2 and
 * then clears that log.
 */
#include "core/memory/SlotAllocator.hpp"
#include "core/utils/Exceptions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        using Log = std::vector<std::string>;

        // The arguments of one tryAlloc call, kept so a test can check which slot number and flags
        // actually reached the allocator.
        struct Request
        {
            std::size_t size;
            std::uint32_t slot_num;
            bool aligned;
            std::uint8_t realm_id;
            std::uint8_t locality;
        };

        // A bump allocator over [begin, end) that writes every call into a shared log.
        // A bounded one stands for a slab; an unbounded one for the general allocator.
        class LoggingAllocator : public Allocator
        {
        public:
            // An empty end makes the allocator unbounded. The unique flag chooses whether
            // tryAllocUnique hands out addresses itself or defers to the base class.
            LoggingAllocator(std::string name, Log &log, std::uint64_t begin, std::optional<std::uint64_t> end,
                             bool unique = false)
                : m_name(std::move(name)), m_log(log), m_begin(begin), m_end(end), m_next(begin), m_unique(unique)
            {
            }
            // The destroy entry lets the lifetime test see when SlotAllocator releases each
            // allocator, and in what order.
            ~LoggingAllocator() override { m_log.push_back(m_name + ".destroy"); }

            // Every request is recorded before the bounds check, so refused requests also appear
            // in m_requests. With begin 0x10000 and end 0x20000 on a fresh allocator, 0x10000
            // bytes fit exactly, because the check is strictly greater than, while 0x10001 bytes
            // return nullopt.
            std::optional<AddressType> tryAlloc(std::size_t size, std::uint32_t slot_num, bool aligned,
                                                std::uint8_t realm_id, std::uint8_t locality) override
            {
                m_requests.push_back({size, slot_num, aligned, realm_id, locality});
                if (m_end && m_next + size > *m_end) {
                    return std::nullopt;
                }
                // Addresses are handed out back to back. Allocating 78 and then 38 bytes from
                // 0x10000 gives 0x10000 and 0x1004E, which is what the routing test expects from
                // allocUnique.
                const std::uint64_t address = m_next;
                m_next += size;
                // Recording the size is what later lets free, getAllocSize and isAllocated accept
                // this address.
                m_sizes[address] = size;
                return AddressType(address);
            }
            // A unique allocation carries the fixed second value 5, so the test can recognise it.
            // Without the flag, the base implementation answers; the routing test expects that
            // path to throw an InternalException naming LoggingAllocator.
            std::optional<UniqueAddress> tryAllocUnique(std::size_t size, std::uint32_t slot_num, bool aligned,
                                                        std::uint8_t realm_id, std::uint8_t locality) override
            {
                if (!m_unique) {
                    return Allocator::tryAllocUnique(size, slot_num, aligned, realm_id, locality);
                }
                auto address = tryAlloc(size, slot_num, aligned, realm_id, locality);
                return address ? std::optional(UniqueAddress(*address, 5)) : std::nullopt;
            }
            // The free is logged before the check, so even a rejected free shows in the log. An
            // unknown address, including one already freed, throws BadAddressException.
            void free(AddressType address) override
            {
                note("free", address);
                if (m_sizes.erase(address) == 0) {
                    THROWF(BadAddressException) << m_name << " invalid address " << std::uint64_t(address);
                }
            }
            // The realm id goes into the log entry so that the log tells the two overloads apart.
            std::size_t getAllocSize(AddressType address, std::uint8_t realm_id) override
            {
                note("getAllocSize/realm" + std::to_string(realm_id), address);
                return size(address);
            }
            std::size_t getAllocSize(AddressType address) override
            {
                note("getAllocSize", address);
                return size(address);
            }
            // Unlike getAllocSize, an unknown address gives false here instead of throwing.
            bool isAllocated(AddressType address, std::uint8_t realm_id, std::size_t *size_of_result) override
            {
                note("isAllocated/realm" + std::to_string(realm_id), address);
                return lookup(address, size_of_result);
            }
            bool isAllocated(AddressType address, std::size_t *size_of_result) override
            {
                note("isAllocated", address);
                return lookup(address, size_of_result);
            }
            void commit() override { m_log.push_back(m_name + ".commit"); }
            void detach() override { m_log.push_back(m_name + ".detach"); }
            void flush() override { m_log.push_back(m_name + ".flush"); }
            void close() override { m_log.push_back(m_name + ".close"); }
            // Checks only the half-open range [begin, end) and never consults m_sizes, so an
            // address that was never handed out still counts. The call is not logged.
            bool contains(AddressType address) const override
            {
                return address >= m_begin && (!m_end || address < *m_end);
            }
            // Logs the slot number it was called with, which shows the number SlotAllocator passes
            // down. m_log is a reference, so a const method can still append to it.
            AllocRange getRange(std::uint32_t slot_num) const override
            {
                m_log.push_back(m_name + ".getRange" + std::to_string(slot_num));
                return AllocRange{m_begin, m_end};
            }

            // Public so that tests can inspect requests and can seed or check the size records
            // directly.
            std::vector<Request> m_requests;
            std::map<std::uint64_t, std::size_t> m_sizes;

        private:
            const std::string m_name;
            Log &m_log;
            const std::uint64_t m_begin;
            const std::optional<std::uint64_t> m_end;
            // The next address to hand out. It only grows, because free never gives space back.
            std::uint64_t m_next;
            const bool m_unique;

            // Entries take the form name.op@address, with the address in decimal; for example,
            // general.free@4096.
            void note(const std::string &op, AddressType address)
            {
                m_log.push_back(m_name + "." + op + "@" + std::to_string(std::uint64_t(address)));
            }
            // Throws just as free does for unknown addresses, so both size queries fail the same
            // way.
            std::size_t size(AddressType address)
            {
                auto it = m_sizes.find(address);
                if (it == m_sizes.end()) {
                    THROWF(BadAddressException) << m_name << " invalid address " << std::uint64_t(address);
                }
                return it->second;
            }
            bool lookup(AddressType address, std::size_t *size_of_result)
            {
                auto it = m_sizes.find(address);
                if (it == m_sizes.end()) {
                    return false;
                }
                // size_of_result may be null when the caller needs only the yes or no answer.
                if (size_of_result) {
                    *size_of_result = it->second;
                }
                return true;
            }
        };

        // The slab covers [0x10000, 0x20000), which is 0x10000 bytes, above the general
        // allocator's start of 0x1000.
        constexpr std::uint64_t SLAB_BEGIN = 0x10000;
        constexpr std::uint64_t SLAB_END = 0x20000;

        // A general allocator below and above a reserved slab in slot 2, as a fixture has it.
        class SlotAllocatorTest : public ::testing::Test
        {
        protected:
            // Declared first, so it is destroyed last and outlives the allocators whose
            // destructors append to it.
            Log log;
            std::shared_ptr<LoggingAllocator> general =
                std::make_shared<LoggingAllocator>("general", log, 0x1000, std::nullopt);
            std::shared_ptr<LoggingAllocator> slab =
                std::make_shared<LoggingAllocator>("slab", log, SLAB_BEGIN, SLAB_END, true);
            // Members are initialised in declaration order, so general exists before slots takes
            // it.
            SlotAllocator slots{general};

            // Clearing after registration keeps whatever setSlot logs out of every test's expected
            // log.
            void SetUp() override
            {
                slots.setSlot(2, slab);
                log.clear();
            }
        };

        // Passes only when call throws an InternalException whose message is the expected text
        // plus a trailing newline. Any other exception type propagates and fails the test.
        void expectInternal(const std::function<void()> &call, const std::string &message)
        {
            try {
                call();
                ADD_FAILURE() << "no exception, expected: " << message;
            } catch (const InternalException &e) {
                EXPECT_EQ(message + "\n", e.getMessage());
            }
        }

        // Slot 0 cannot be registered. Every lookup of an unregistered slot throws "slot N not
        // found" without calling any allocator.
        TEST(SlotAllocatorSlots, SlotZeroIsReservedAndMissingSlotsAreNotFound)
        {
            Log log;
            auto general = std::make_shared<LoggingAllocator>("general", log, 0x1000, std::nullopt);
            auto a = std::make_shared<LoggingAllocator>("a", log, 0x8000, 0x9000);
            SlotAllocator slots(general);
            expectInternal([&] { slots.setSlot(0, a); }, "slot 0 is reserved for the general allocator");

            slots.setSlot(5, a);
            EXPECT_EQ(a.get(), slots.getSlot(5));
            // 0 is never a registered slot; 3 is an empty entry below 5; 6 lies beyond the array.
            for (std::uint32_t missing : {0u, 1u, 3u, 6u, 0xFFFFFFFFu}) {
                SCOPED_TRACE(missing);
                const std::string message = "slot " + std::to_string(missing) + " not found";
                expectInternal([&] { slots.getSlot(missing); }, message);
                // Slot 0 is refused only by getSlot. getRange, tryAlloc and tryAllocUnique with
                // slot 0 go to the general allocator, as the later tests show.
                if (missing != 0) {
                    expectInternal([&] { slots.getRange(missing); }, message);
                    expectInternal([&] { slots.tryAlloc(16, missing); }, message);
                    expectInternal([&] { slots.tryAllocUnique(16, missing); }, message);
                }
            }
            // Nothing was allocated anywhere by the refused requests.
            EXPECT_TRUE(general->m_requests.empty());
            EXPECT_TRUE(a->m_requests.empty());

            // Unregistering empties the entry again.
            slots.setSlot(5, nullptr);
            expectInternal([&] { slots.getSlot(5); }, "slot 5 not found");
        }

        // The slot argument picks the allocator but is replaced by 0 before forwarding. Size,
        // alignment, realm and locality pass through unchanged.
        TEST_F(SlotAllocatorTest, AllocationGoesToTheSlotWhichSeesSlotZero)
        {
            const AddressType in_general = slots.alloc(24, 0, false, 1, 0);
            const AddressType in_slab = slots.alloc(78, 2, true, 1, 1);
            // Each bump allocator starts at its begin, so the first address from each is its lower
            // bound.
            EXPECT_EQ(0x1000u, in_general);
            EXPECT_EQ(SLAB_BEGIN, in_slab);
            ASSERT_EQ(1u, general->m_requests.size());
            ASSERT_EQ(1u, slab->m_requests.size());
            const Request &request = slab->m_requests[0];
            EXPECT_EQ(78u, request.size);
            EXPECT_EQ(0u, request.slot_num);
            EXPECT_TRUE(request.aligned);
            EXPECT_EQ(1, request.realm_id);
            EXPECT_EQ(1, request.locality);

            // Unique allocation follows the same routing; the general one refuses it with its own name.
            EXPECT_EQ(UniqueAddress(AddressType(SLAB_BEGIN + 78), 5), slots.allocUnique(38, 2));
            // The slab again received slot 0, not 2.
            EXPECT_EQ(0u, slab->m_requests.back().slot_num);
            try {
                slots.allocUnique(38, 0);
                ADD_FAILURE() << "no exception";
            } catch (const InternalException &e) {
                EXPECT_NE(std::string::npos, e.getMessage().find("LoggingAllocator"));
            }
            // A full slot reports lack of space, not the general allocator's space.
            EXPECT_FALSE(slots.tryAlloc(SLAB_END - SLAB_BEGIN, 2).has_value());
            EXPECT_EQ(1u, general->m_requests.size());
        }

        // The general allocator owns the slabs behind the slots as well: frees and
        // queries go to it for every address, also one that slot 2 handed out, so
        // that such a free is deferred and undone like any other.
        TEST_F(SlotAllocatorTest, FreeAndQueriesAlwaysGoToTheGeneralAllocator)
        {
            const AddressType low = slots.alloc(40);
            const AddressType first = slots.alloc(78, 2);
            const AddressType second = slots.alloc(38, 2);
            // The general allocator knows the slab's records, as a meta allocator does.
            general->m_sizes[first] = 78;
            general->m_sizes[second] = 38;
            struct Case
            {
                std::uint64_t address;
                std::size_t size;
            };
            // Each case clears the log and expects exactly six general entries, so any call that
            // reached the slab would break the comparison.
            for (const Case c : {Case{low, 40}, Case{first, 78}, Case{second, 38}}) {
                SCOPED_TRACE(c.address);
                const std::string at = "@" + std::to_string(c.address);
                log.clear();
                std::size_t size = 0, realm_size = 0;
                EXPECT_EQ(c.size, slots.getAllocSize(c.address));
                EXPECT_EQ(c.size, slots.getAllocSize(c.address, 1));
                EXPECT_TRUE(slots.isAllocated(c.address, &size));
                EXPECT_TRUE(slots.isAllocated(c.address, 1, &realm_size));
                EXPECT_EQ(c.size, size);
                EXPECT_EQ(c.size, realm_size);
                // contains is not logged, which is why it is missing from the expected entries.
                EXPECT_TRUE(slots.contains(c.address));
                slots.free(c.address);
                EXPECT_FALSE(slots.isAllocated(c.address));
                EXPECT_EQ((Log{"general.getAllocSize" + at, "general.getAllocSize/realm1" + at,
                               "general.isAllocated" + at, "general.isAllocated/realm1" + at, "general.free" + at,
                               "general.isAllocated" + at}),
                          log);
            }
            // The general allocator's free removed all three records.
            EXPECT_TRUE(general->m_sizes.empty());
            // The slot itself is never asked: its records stay until the general allocator frees them.
            EXPECT_EQ(2u, slab->m_sizes.size());

            // The general allocator's own errors come through unchanged.
            log.clear();
            // first was already freed in the loop, and SLAB_END - 1 was never recorded. The loop
            // below then checks that every entry came from general, so the slab was not asked.
            EXPECT_THROW(slots.free(first), BadAddressException);
            EXPECT_THROW(slots.getAllocSize(SLAB_END - 1), BadAddressException);
            EXPECT_FALSE(slots.isAllocated(SLAB_END - 1));
            for (const std::string &entry : log) {
                EXPECT_EQ(0u, entry.rfind("general.", 0)) << entry;
            }
        }

        // After the replacement, new requests and getRange go to the new allocator and the old
        // slab sees nothing. Registering nullptr makes slot 2 unknown again.
        TEST_F(SlotAllocatorTest, ReplacingOrRemovingASlotMovesItsAllocations)
        {
            auto moved = std::make_shared<LoggingAllocator>("moved", log, 0x40000, 0x50000);
            slots.setSlot(2, moved);
            const AddressType new_record = slots.alloc(8, 2);
            EXPECT_EQ(0x40000u, new_record);
            EXPECT_TRUE(slab->m_requests.empty());
            EXPECT_EQ(0x40000u, slots.getRange(2).m_begin);

            slots.setSlot(2, nullptr);
            expectInternal([&] { slots.alloc(8, 2); }, "slot 2 not found");
            EXPECT_EQ(1u, moved->m_requests.size());
        }

        // Slot 7 was registered before slot 4, yet the log shows general, then slots 2, 4 and 7 in
        // ascending order. flush and close add no entries.
        TEST_F(SlotAllocatorTest, CommitAndDetachRunTheGeneralFirstThenSlotsInOrder)
        {
            slots.setSlot(7, std::make_shared<LoggingAllocator>("seven", log, 0x70000, 0x71000));
            slots.setSlot(4, std::make_shared<LoggingAllocator>("four", log, 0x60000, 0x61000));
            log.clear();
            slots.commit();
            slots.detach();
            // flush and close belong to the owner of the general allocator.
            slots.flush();
            slots.close();
            EXPECT_EQ((Log{"general.commit", "slab.commit", "four.commit", "seven.commit", "general.detach",
                           "slab.detach", "four.detach", "seven.detach"}),
                      log);
        }

        // getRange(2) returns the slab's own bounds, but the log shows the slab was called with 0.
        // contains uses the general range, which starts at 0x1000 with no end, so 0x10 is outside
        // and SLAB_BEGIN is inside.
        TEST_F(SlotAllocatorTest, RangeAndContainsOfTheSlots)
        {
            const AllocRange general_range = slots.getRange(0);
            EXPECT_EQ(0x1000u, general_range.m_begin);
            EXPECT_FALSE(general_range.m_end.has_value());
            const AllocRange slab_range = slots.getRange(2);
            EXPECT_EQ(SLAB_BEGIN, slab_range.m_begin);
            EXPECT_EQ(SLAB_END, slab_range.m_end);
            // The registered allocator is asked for its own range, as slot 0.
            EXPECT_EQ((Log{"general.getRange0", "slab.getRange0"}), log);
            // contains answers for the general allocator.
            EXPECT_FALSE(slots.contains(0x10));
            EXPECT_TRUE(slots.contains(SLAB_BEGIN));
        }

        // Replacing slot 5 destroys the old allocator at once, since nothing else holds it. At
        // scope end, three destroy entries appear, for two, five-b and general, with general last.
        TEST(SlotAllocatorLifetime, SlotsAreReleasedBeforeTheGeneralAllocator)
        {
            Log log;
            {
                SlotAllocator slots(std::make_shared<LoggingAllocator>("general", log, 0x1000, std::nullopt));
                slots.setSlot(2, std::make_shared<LoggingAllocator>("two", log, 0x10000, 0x20000));
                slots.setSlot(5, std::make_shared<LoggingAllocator>("five", log, 0x30000, 0x40000));
                log.clear();
                // A replaced allocator is released at once.
                slots.setSlot(5, std::make_shared<LoggingAllocator>("five-b", log, 0x30000, 0x40000));
                EXPECT_EQ((Log{"five.destroy"}), log);
                log.clear();
            }
            ASSERT_EQ(3u, log.size());
            EXPECT_EQ("general.destroy", log.back());
        }
    }
}
