// Damaged records: every length, count, capacity and link a stored record holds is
// input. Set to any value, it ends in a clean exception or in reads whose only wrong
// values are what the field itself says; never in a signal, a hang, or a read past
// the record's allocation (the sanitizer build reports that).
//
// Each case runs in a forked child under a time limit, so that a crash or a hang is
// a finding and not the end of the run. The structure-aware fuzz builds a small valid
// instance of each record kind, sets one field to an edge value (0, 1, the
// allocation's size and one past it, the type's maximum, the address of another
// record, its own address) or, in its seeded part, to a random value, and runs the
// kind's reads and one write. VORLEN_FUZZ_CASES sets the number of seeded cases of
// each kind, VORLEN_FUZZ_SEED the seed, VORLEN_FUZZ_CASE_SECONDS the limit of one case.
#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/collections/range_tree/RangeTree.hpp"
#include "core/collections/strings/o_base_string.hpp"
#include "core/collections/strings/v_map.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/vln_ptr.hpp"
#include "object_model/object/o_object.hpp"

#include "support/RangeTreeHarness.hpp"
#include "support/TestAllocator.hpp"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vln
{
    namespace
    {
        // How a case ended.
        enum class Ending
        {
            finished, // the reads and the write ran to their end
            refused,  // an exception of the store
            other,    // another exception (not a finding, counted apart)
            // Set when the child was ended by a signal. A child killed at the deadline is reported
            // as hang instead, because the parent returns before it looks at the status.
            signal,
            hang,
            sanitizer, // any other exit: the sanitizers exit with a code of their own
        };

        // Gives the labels used in findings and in each kind's report. The switch names every
        // enumerator, so the trailing "?" is reached only by a value cast from outside the enum.
        const char *nameOf(Ending ending)
        {
            switch (ending) {
            case Ending::finished: return "finished";
            case Ending::refused: return "refused";
            case Ending::other: return "other exception";
            case Ending::signal: return "signal";
            case Ending::hang: return "hang";
            case Ending::sanitizer: return "sanitizer report";
            }
            return "?";
        }

        // The exit codes the child uses to tell its ending to the parent. Any other code, such as
        // the one a sanitizer exits with, falls to the default branch in inChild and becomes
        // sanitizer.
        constexpr int EXIT_FINISHED = 0;
        constexpr int EXIT_REFUSED = 40;
        constexpr int EXIT_OTHER = 41;

        // Reads a decimal environment variable. When it is unset or empty, the fallback is used.
        // Text that strtoull cannot parse gives 0, so VORLEN_FUZZ_CASES=x runs no seeded cases.
        std::uint64_t envNumber(const char *name, std::uint64_t fallback)
        {
            const char *text = std::getenv(name);
            return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
        }

        std::chrono::milliseconds caseLimit()
        {
            // The limit defaults to 20 seconds, turned into milliseconds: 1000 * 20 = 20000.
            return std::chrono::milliseconds(1000 * envNumber("VORLEN_FUZZ_CASE_SECONDS", 20));
        }

        // Runs `body` in a forked child; the child touches no interpreter.
        Ending inChild(const std::function<void()> &body, std::chrono::milliseconds limit = caseLimit())
        {
            const pid_t pid = fork();
            if (pid == -1) {
                throw std::runtime_error("fork failed");
            }
            // In the child, the body's outcome becomes the exit code. _exit ends it without
            // running atexit handlers or flushing streams, both of which belong to the parent's
            // copy of the process.
            if (pid == 0) {
                int code = EXIT_FINISHED;
                try {
                    body();
                } catch (const AbstractException &) {
                    code = EXIT_REFUSED;
                } catch (...) {
                    code = EXIT_OTHER;
                }
                _exit(code);
            }
            // Polls with WNOHANG every 2 ms instead of blocking, so the parent can watch the
            // deadline. steady_clock keeps the deadline from moving when the wall clock is
            // changed.
            const auto deadline = std::chrono::steady_clock::now() + limit;
            int status = 0;
            for (;;) {
                const pid_t done = waitpid(pid, &status, WNOHANG);
                if (done == pid) {
                    break;
                }
                if (std::chrono::steady_clock::now() > deadline) {
                    // SIGKILL cannot be caught or ignored, so a child stuck in a loop does end.
                    // The blocking waitpid then reaps it before the case is reported as a hang.
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    return Ending::hang;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // A signalled child has no meaningful exit code, so the signal is checked first.
            if (WIFSIGNALED(status)) {
                return Ending::signal;
            }
            switch (WEXITSTATUS(status)) {
            case EXIT_FINISHED: return Ending::finished;
            case EXIT_REFUSED: return Ending::refused;
            case EXIT_OTHER: return Ending::other;
            default: return Ending::sanitizer;
            }
        }

        // Exceptions of any kind are expected endings. Only a child that dies, hangs or exits with
        // an unknown code counts against the store.
        bool isFinding(Ending ending)
        {
            return ending == Ending::signal || ending == Ending::hang || ending == Ending::sanitizer;
        }

        // Overwrites `size` bytes of prefix memory at `address` in place.
        void poke(Memspace &memspace, AddressType address, std::uint64_t value, std::size_t size)
        {
            // Maps the range for reading and writing, then copies the first `size` bytes of
            // value's representation, so a wider value is cut to the field's width. `size` must
            // not exceed 8, the width of value.
            MappedRange range = memspace.getPrefix().mapRange(address, size, AccessOptions::read | AccessOptions::write);
            std::memcpy(range.modify(), &value, size);
        }

        std::uint64_t peek(Memspace &memspace, AddressType address, std::size_t size)
        {
            // value starts at zero, so a field narrower than 8 bytes fills only its first bytes
            // and the rest stay 0.
            MappedRange range = memspace.getPrefix().mapRange(address, size, FlagSet<AccessOptions>(AccessOptions::read));
            std::uint64_t value = 0;
            std::memcpy(&value, range.getBuffer(), size);
            return value;
        }

        // A 9-byte item ordered by its value.
        struct [[gnu::packed]] o_tagged
        {
            // Packed, so m_value follows m_tag with no padding and the item is 1 + 8 = 9 bytes.
            std::uint8_t m_tag = 0;
            std::uint64_t m_value = 0;
        };
        struct TaggedComp
        {
            // Only m_value decides the order, so two items that differ only in m_tag compare
            // equal.
            bool operator()(const o_tagged &a, const o_tagged &b) const { return a.m_value < b.m_value; }
        };
        using Vector = v_sorted_vector<o_tagged, std::uint64_t, TaggedComp>;
        using Index = v_bindex<o_tagged, std::uint64_t, TaggedComp>;
        using Map = v_map<vln_ptr<int>>;
        using Tree = RangeTree<std::int64_t>;

        o_tagged item(std::uint64_t value) { return o_tagged{0, value}; }

        // One stored field of a record kind: where it lies and how wide it is.
        struct Field
        {
            std::string name;
            // The absolute address in the instance's memory space, taken from the valid instance
            // before any damage.
            AddressType address;
            // The width in bytes that poke writes, at most 8.
            std::size_t size;
        };

        // A small valid instance of one record kind in a fresh memory space, the
        // fields to damage, and the kind's reads and write (run on the damaged
        // instance, opened again from its address).
        struct Instance
        {
            // Kept on the heap because the reads and write lambdas hold a reference to this
            // memspace. Returning an Instance by value moves the unique_ptr but not the TestSpace,
            // so that reference stays valid.
            std::unique_ptr<test::TestSpace> space = std::make_unique<test::TestSpace>(4096);
            std::vector<Field> fields;
            // Addresses of records of the instance, for links forged to point at them.
            std::vector<AddressType> records;
            // Both functions open the record again from its stored address. They therefore see
            // whatever damage was poked after the instance was made.
            std::function<void()> reads;
            std::function<void()> write;
            Memspace &memspace() { return space->m_memspace; }
        };

        using Maker = std::function<Instance()>;

        // Builds six items with values 10, 20, ... 60. Its damaged fields are the record's first
        // two 4-byte words.
        Instance sortedVector()
        {
            Instance s;
            Memspace &ms = s.memspace();
            std::vector<o_tagged> items;
            for (std::uint64_t i = 1; i <= 6; ++i) {
                items.push_back(item(10 * i));
            }
            // Only the address is kept. The temporary Vector ends with this statement, and the
            // reads and the write open the record again from `at`.
            const AddressType at = Vector(ms, items.data(), items.data() + items.size(), 8).getAddress();
            s.fields = {{"capacity", at, 4}, {"size", at + 4, 4}};
            s.records = {at};
            s.reads = [&ms, at] {
                Vector vector{mptr(ms, at)};
                std::uint64_t sum = 0;
                // Walks from begin() to end() as the possibly damaged header gives them. findExact
                // then looks for 30, which is stored when the record is intact.
                for (const o_tagged *it = vector.begin(); it != vector.end(); ++it) {
                    sum += it->m_value;
                }
                (void)vector.findExact(item(30));
                (void)sum;
            };
            s.write = [&ms, at] {
                Vector vector{mptr(ms, at)};
                const std::vector<o_tagged> more{item(100), item(110), item(120), item(130)};
                // Appending four items takes the intact vector from six items to ten.
                vector.append(more.data(), more.data() + more.size());
            };
            return s;
        }

        Instance bIndex()
        {
            Instance s;
            Memspace &ms = s.memspace();
            // A small page: several blocks and nodes for a few dozen items.
            const std::uint32_t page = 12 + 9 * 4;
            AddressType at;
            {
                // This handle lives only in the block scope. It ends before the reads and write
                // open the index again from `at`, and the fields are gathered while it can still
                // be asked for its head and root.
                Index index(ms, page);
                for (std::uint64_t i = 1; i <= 40; ++i) {
                    // Since 7 and 41 share no factor, i * 7 % 41 for i = 1..40 gives each of 1..40
                    // once, out of order: i = 1 gives 7, i = 6 gives 42 % 41 = 1.
                    index.insert(item(i * 7 % 41));
                }
                at = index.getAddress();
                const AddressType head = index.getHead().getAddress();
                // The head's m_parent holds the root node's address. NodePtr opens it to read the
                // root's left link and block.
                const AddressType root = index.getHead()->m_parent;
                const Index::NodePtr node(ms, root);
                s.fields = {{"header head", at + 10, 8},    {"header count", at + 18, 8},
                            {"head root", head, 8},         {"head leftmost", head + 8, 8},
                            {"head rightmost", head + 16, 8}, {"head node count", head + 24, 4},
                            {"root parent", root, 8},        {"root left", root + 8, 8},
                            {"root right", root + 16, 8},    {"root block", root + 33, 8},
                            {"root block capacity", node->m_block, 4},
                            {"root block size", node->m_block + 4, 4}};
                const AddressType left = node->m_left;
                // The root may have no left child; its left link is then 0 and these three fields
                // are left out. The 0 still goes into records, where edgeValues skips it.
                if (left) {
                    s.fields.push_back({"left child's left", left + 8, 8});
                    s.fields.push_back({"left child's right", left + 16, 8});
                    s.fields.push_back({"left child's parent", left, 8});
                }
                s.records = {at, head, root, node->m_block, left};
            }
            s.reads = [&ms, at, page] {
                Index index(mptr(ms, at), page);
                std::uint64_t n = 0;
                // The walk stops after 1000 steps, so damaged links that form a cycle still end
                // it. An intact index holds 40 items.
                for (auto it = index.begin(); !it.isEnd() && n < 1000; ++it) {
                    ++n;
                }
                // Probes one value below the stored 1..40 (0), three inside it (1, 20, 40) and one
                // above it (41).
                for (std::uint64_t v : {0, 1, 20, 40, 41}) {
                    o_tagged probe = item(v);
                    (void)index.findOne(probe);
                    (void)index.find(item(v));
                }
            };
            s.write = [&ms, at, page] {
                {
                    // The insert runs in a handle of its own that ends before a second handle
                    // destroys the index. destroy therefore starts from whatever the insert left
                    // stored.
                    Index index(mptr(ms, at), page);
                    index.insert(item(17));
                }
                Index index(mptr(ms, at), page);
                index.destroy();
            };
            return s;
        }

        Instance rangeTree()
        {
            Instance s;
            Memspace &ms = s.memspace();
            // Shared by both lambdas, which reopen it. The shared_ptr keeps the harness alive for
            // as long as the Instance holds them.
            auto harness = std::make_shared<test::RangeTreeHarness<std::int64_t>>(ms, 4);
            for (std::int64_t k = 0; k < 20; ++k) {
                harness->add(k, 100 + std::uint64_t(k));
            }
            // One null at key 7 joins the 20 keys 0..19 (values 100 + k). The tree is flushed and
            // then detached, so only the stored record at `at` is left to reopen.
            harness->addNull(7);
            harness->flush();
            const AddressType at = harness->address();
            harness->detach();
            s.fields = {{"max block size", at + 2, 4}, {"index", at + 6, 8}, {"null block", at + 14, 8},
                        {"size", at + 22, 8}};
            // The index and null-block addresses are read before any damage, so forged links can
            // point at those records.
            s.records = {at, peek(ms, at + 6, 8), peek(ms, at + 14, 8)};
            s.reads = [harness] {
                harness->reopen();
                std::uint64_t n = 0;
                Tree &tree = harness->tree();
                // Visits every block the index lists and every entry in each block. The shared
                // count n caps the whole walk at 1000, so an oversized or cyclic damaged structure
                // still ends.
                for (auto entry = tree.getIndex().begin(); !entry.isEnd() && n < 1000; ++entry) {
                    const auto block = (*entry).getBlockPtr()(tree.getMemspace());
                    for (auto i = block.begin(); !i.isEnd() && n < 1000; ++i) {
                        ++n;
                    }
                }
                (void)tree.size();
            };
            s.write = [harness] {
                harness->reopen();
                // Adds six keys, 30..35, with values 230..235, all past the stored 0..19.
                for (std::int64_t k = 30; k < 36; ++k) {
                    harness->add(k, 200 + std::uint64_t(k));
                }
                harness->flush();
            };
            return s;
        }

        Instance nameMap()
        {
            Instance s;
            Memspace &ms = s.memspace();
            AddressType at;
            std::vector<std::string> keys;
            // i * 37 % 11 for i = 0..8 gives 0, 4, 8, 1, 5, 9, 2, 6, 10, so the nine keys are
            // distinct and inserted out of order.
            for (int i = 0; i < 9; ++i) {
                keys.push_back("name-" + std::to_string(i * 37 % 11));
            }
            {
                Map map(new_instance, ms);
                for (const std::string &key : keys) {
                    // Every key maps to the same pointer, address 8 * 9 = 72. The values are only
                    // read back here.
                    map.insert(key.c_str(), vln_ptr<int>(AddressType(8 * keys.size())));
                }
                at = map.getAddress();
                // The root node is link 0 of the head, and first() is the leftmost node. The
                // damaged fields lie at fixed offsets from these addresses.
                const AddressType root = map.getHead().getLink(0).getAddress();
                const AddressType first = map.first().getAddress();
                s.fields = {{"head root", at, 8},           {"head leftmost", at + 8, 8}, {"head rightmost", at + 16, 8},
                            {"head count", at + 24, 4},     {"root parent", root, 8},     {"root left", root + 8, 8},
                            {"root right", root + 16, 8},   {"root key length", root + 24, 1},
                            {"first key length", first + 24, 4}, {"first left", first + 8, 8}};
                s.records = {at, root, first};
            }
            s.reads = [&ms, at, keys] {
                const Map map{mptr(ms, at)};
                std::uint64_t n = 0;
                // Steps with next() until isEnd, stopping after 1000 nodes. Each node's key size
                // and value are read, so a damaged key length or link is acted on.
                for (auto node = map.first(); !map.isEnd(node) && n < 1000; node = Map::next(node)) {
                    (void)Map::keyOf(node).size();
                    (void)Map::valueOf(node);
                    ++n;
                }
                vln_ptr<int> value;
                // Looks up each of the nine stored keys. The result is ignored; only the ending of
                // the case matters.
                for (const std::string &key : keys) {
                    (void)map.findValue(key.c_str(), value);
                }
            };
            s.write = [&ms, at] {
                Map map{mptr(ms, at)};
                // This key is not among the nine, so the insert must add a node to the damaged
                // map.
                map.insert("a new name", vln_ptr<int>(AddressType(8)));
            };
            return s;
        }

        // Edge values of a field of `size` bytes in an instance.
        std::vector<std::uint64_t> edgeValues(Instance &s, const Field &field)
        {
            // For a 4-byte field, max = (1 << 32) - 1 = 4294967295. A shift by 64 would be
            // undefined, hence the separate branch for 8 bytes.
            const std::uint64_t max = field.size >= 8 ? std::numeric_limits<std::uint64_t>::max()
                                                      : (std::uint64_t(1) << (8 * field.size)) - 1;
            // Besides the small and large numbers, it adds the field's own address and that
            // address rounded down to a multiple of 4096: 0x1234 gives 0x1000.
            std::vector<std::uint64_t> values{0, 1, 4096, 4097, max, max >> 1, field.address, field.address - field.address % 4096};
            for (AddressType record : s.records) {
                // A zero entry, as an absent left child gives in bIndex, adds no values. Each
                // record adds its address and the address plus one.
                if (record) {
                    values.push_back(record);
                    values.push_back(record + 1);
                }
            }
            std::vector<std::uint64_t> result;
            for (std::uint64_t v : values) {
                // Every value is masked to the field's width, so duplicates can occur and are run
                // again. For a 1-byte field, 4096 & 255 = 0 and 4097 & 255 = 1.
                result.push_back(v & max);
            }
            return result;
        }

        struct Tally
        {
            // Keyed by Ending, so report lists the endings in the enum's order, each with how many
            // cases ended that way.
            std::map<Ending, unsigned> endings;
            std::vector<std::string> findings;
        };

        void runCase(const Maker &make, const std::string &label, const std::function<void(Instance &)> &damage,
                     Tally &tally)
        {
            // VORLEN_FUZZ_ONLY=label runs that case alone, in this process.
            const char *only = std::getenv("VORLEN_FUZZ_ONLY");
            if (only && *only && label != only) {
                return;
            }
            const auto run = [&] {
                // Each case builds a fresh instance, so no damage carries over from one case to
                // the next.
                Instance s = make();
                damage(s);
                // Reads and the write each end on their own: a refused read does
                // not spare the write.
                std::exception_ptr failure;
                try {
                    s.reads();
                } catch (...) {
                    failure = std::current_exception();
                }
                try {
                    s.write();
                } catch (...) {
                    failure = std::current_exception();
                }
                // The last exception caught is the one rethrown. When both throw, the write's
                // exception decides whether the child reports refused or other.
                if (failure) {
                    std::rethrow_exception(failure);
                }
            };
            // In ONLY mode the case runs in this process, with no fork, time limit or tally, so a
            // debugger stops where the fault happens.
            if (only && *only) {
                run();
                return;
            }
            const Ending ending = inChild(run);
            ++tally.endings[ending];
            if (isFinding(ending)) {
                tally.findings.push_back(label + ": " + nameOf(ending));
            }
        }

        // A function-local static, built once on first use. std::map iterates it in key order:
        // b-index, name map, range tree, sorted vector.
        const std::map<std::string, Maker> &kinds()
        {
            static const std::map<std::string, Maker> table{
                {"sorted vector", sortedVector}, {"b-index", bIndex}, {"range tree", rangeTree}, {"name map", nameMap}};
            return table;
        }

        std::string report(const std::string &kind, const Tally &tally)
        {
            // Builds one line per kind, for example "b-index: finished 3 refused 40".
            std::string text = kind + ":";
            for (const auto &[ending, count] : tally.endings) {
                text += std::string(" ") + nameOf(ending) + " " + std::to_string(count);
            }
            return text;
        }

        // Every field of every kind set to each edge value.
        TEST(DamagedRecordsFuzz, EveryFieldAtEveryEdgeEndsCleanly)
        {
            for (const auto &[kind, make] : kinds()) {
                Tally tally;
                // Built once per kind only to list the fields and derive edge values. Each case
                // builds its own instance in the child.
                Instance probe = make();
                // Undamaged first: the reads and the write run to their end.
                runCase(make, kind + " intact", [](Instance &) {}, tally);
                if (!std::getenv("VORLEN_FUZZ_ONLY")) {
                    // Skipped in ONLY mode, which counts nothing. ASSERT stops the whole test,
                    // because damaged cases say nothing about a kind that fails when intact.
                    ASSERT_EQ(1u, tally.endings[Ending::finished]) << kind << " does not run intact";
                }
                for (std::size_t f = 0; f < probe.fields.size(); ++f) {
                    const Field field = probe.fields[f];
                    for (std::uint64_t value : edgeValues(probe, field)) {
                        const std::string label = kind + " " + field.name + " = " + std::to_string(value);
                        // Captures the field's index rather than its address. The damage looks the
                        // field up in the freshly built instance.
                        runCase(make, label, [f, value](Instance &s) {
                            const Field &target = s.fields[f];
                            poke(s.memspace(), target.address, value, target.size);
                        }, tally);
                    }
                }
                std::printf("[ fuzz ] edges of %s\n", report(kind, tally).c_str());
                // Findings are added only after all of a kind's cases have run, so one failing
                // case does not hide the others.
                for (const std::string &finding : tally.findings) {
                    ADD_FAILURE() << finding;
                }
            }
        }

        // Seeded random values in random fields, several at once.
        TEST(DamagedRecordsFuzz, RandomFieldValuesEndCleanly)
        {
            // By default, 60 seeded cases per kind with seed 8.
            const std::uint64_t cases = envNumber("VORLEN_FUZZ_CASES", 60);
            const std::uint64_t seed = envNumber("VORLEN_FUZZ_SEED", 8);
            for (const auto &[kind, make] : kinds()) {
                Tally tally;
                Instance probe = make();
                // Reseeded for each kind, so every kind draws the same sequence of case seeds for
                // a given VORLEN_FUZZ_SEED.
                std::mt19937_64 rng(seed);
                for (std::uint64_t n = 0; n < cases; ++n) {
                    // A case's damage depends only on case_seed. The seed and case number in the
                    // label therefore reproduce it when passed back through VORLEN_FUZZ_ONLY.
                    const std::uint64_t case_seed = rng();
                    const std::string label = kind + " seed " + std::to_string(seed) + " case " + std::to_string(n);
                    runCase(make, label, [case_seed](Instance &s) {
                        std::mt19937_64 r(case_seed);
                        // Damages one to three fields. The same field may be drawn twice, and the
                        // later value then wins.
                        const std::size_t count = 1 + r() % 3;
                        for (std::size_t i = 0; i < count; ++i) {
                            const Field &target = s.fields[r() % s.fields.size()];
                            const std::vector<std::uint64_t> edges = edgeValues(s, target);
                            // Half the time the value is one of the picked field's edge values;
                            // otherwise it is a raw 64-bit draw, of which poke writes only the
                            // field's width.
                            const std::uint64_t value = r() % 2 ? edges[r() % edges.size()] : r();
                            poke(s.memspace(), target.address, value, target.size);
                        }
                    }, tally);
                }
                std::printf("[ fuzz ] seed %llu: %s\n", static_cast<unsigned long long>(seed),
                            report(kind, tally).c_str());
                for (const std::string &finding : tally.findings) {
                    ADD_FAILURE() << finding;
                }
            }
        }

        // --- crafted damage, one case per fault ---

        // A sorted vector whose capacity reads 0 never grows by doubling: it is refused.
        TEST(DamagedRecords, ASortedVectorOfCapacityZeroIsRefusedNotGrownForEver)
        {
            struct Case
            {
                const char *name;
                std::size_t offset;
                std::uint32_t value;
            };
            // Each case writes one 4-byte word, either at offset 0 or at offset 4. These are the
            // two words sortedVector lists as capacity and size.
            const Case cases[] = {{"capacity 0", 0, 0},
                                  {"size past the capacity", 4, 9},
                                  {"capacity past the allocation", 0, 1000}};
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                const Ending ending = inChild([&] {
                    test::TestSpace space(4096);
                    const std::vector<o_tagged> items{item(1), item(2), item(3)};
                    const AddressType at =
                        Vector(space.m_memspace, items.data(), items.data() + items.size(), 8).getAddress();
                    poke(space.m_memspace, at + c.offset, c.value, 4);
                    Vector vector{mptr(space.m_memspace, at)};
                    // Twenty more items on top of the three stored, so append must act on the
                    // damaged header.
                    const std::vector<o_tagged> more(20, item(9));
                    vector.append(more.data(), more.data() + more.size());
                    (void)vector.findExact(item(2));
                }, std::chrono::seconds(10));
                EXPECT_EQ(Ending::refused, ending) << nameOf(ending);
            }
        }

        // A range tree whose block bound reads 0 or 1 would split blocks for ever.
        TEST(DamagedRecords, ARangeTreeWithABlockBoundBelowTwoIsRefusedAtOpen)
        {
            for (std::uint32_t bound : {0u, 1u}) {
                SCOPED_TRACE(bound);
                const Ending ending = inChild([&] {
                    test::TestSpace space(4096);
                    test::RangeTreeHarness<std::int64_t> h(space.m_memspace, 4);
                    for (std::int64_t k = 0; k < 6; ++k) {
                        h.add(k, 10 + std::uint64_t(k));
                    }
                    h.flush();
                    // Detached before the poke, so that reopen reads the damaged word from
                    // storage.
                    h.detach();
                    poke(space.m_memspace, h.address() + 2, bound, 4);
                    h.reopen();
                    // Six more keys make the tree work against the damaged bound. The case passes
                    // only if this ends in a store exception.
                    for (std::int64_t k = 10; k < 16; ++k) {
                        h.add(k, 10 + std::uint64_t(k));
                    }
                    h.flush();
                }, std::chrono::seconds(10));
                EXPECT_EQ(Ending::refused, ending) << nameOf(ending);
            }
            // Two is enough to work with.
            test::TestSpace space(4096);
            test::RangeTreeHarness<std::int64_t> h(space.m_memspace, 2);
            for (std::int64_t k = 0; k < 9; ++k) {
                h.add(k, 10 + std::uint64_t(k));
            }
            h.flush();
            h.reopen();
            // All nine keys come back after flush and reopen.
            EXPECT_EQ(9u, h.tree().size());
        }

        // A b-index whose node links lead back up the tree: freeing it must not
        // recurse for ever (and must free nothing twice).
        TEST(DamagedRecords, FreeingABIndexWithACycleIsRefusedBeforeAnythingIsFreed)
        {
            struct Case
            {
                const char *name;
                std::size_t link; // byte offset in the node: left 8, right 16
                bool to_root;     // else to the node itself
            };
            const Case cases[] = {{"left to itself", 8, false}, {"right to the root", 16, true}};
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                const Ending ending = inChild([&] {
                    test::TestSpace space(4096);
                    Memspace &ms = space.m_memspace;
                    AddressType at, root, victim;
                    {
                        Index index(ms, 12 + 9 * 4);
                        for (std::uint64_t i = 1; i <= 40; ++i) {
                            index.insert(item(i));
                        }
                        at = index.getAddress();
                        root = index.getHead()->m_parent;
                        // The victim is the root's right child, or the root itself when it has
                        // none, so a cycle is formed in either case.
                        victim = Index::NodePtr(ms, root)->m_right;
                        if (victim == 0) {
                            victim = root;
                        }
                    }
                    // Pointing the right link at the root leads the walk back up to where it
                    // started, while pointing the left link at itself makes the node its own
                    // child.
                    poke(ms, victim + c.link, c.to_root ? root : victim, 8);
                    // The live-allocation count before destroy. It is used to check that a refused
                    // destroy has freed nothing.
                    const std::size_t live = space.m_allocator->getLiveCount();
                    Index index(mptr(ms, at), 12 + 9 * 4);
                    try {
                        index.destroy();
                    } catch (const IOException &) {
                        // A refusal counts only if nothing was freed before the throw. Otherwise
                        // the child exits with EXIT_OTHER, and the EXPECT below fails.
                        if (space.m_allocator->getLiveCount() != live) {
                            _exit(EXIT_OTHER);
                        }
                        // Rethrown, so the child's own exception handling decides how this case
                        // ends.
                        throw;
                    }
                }, std::chrono::seconds(20));
                EXPECT_EQ(Ending::refused, ending) << nameOf(ending);
            }
        }

        // A name-map node whose key length reaches past its allocation.
        TEST(DamagedRecords, ANameMapKeyLengthPastItsNodeIsRefused)
        {
            struct Case
            {
                const char *name;
                std::vector<std::uint8_t> length;
            };
            // Each case's bytes are written one at a time from 24 bytes into the node, the offset
            // nameMap lists as a node's key length.
            const Case cases[] = {{"u32 maximum", {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
                                  {"one page", {0xA0, 0x00}},
                                  {"unterminated", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}};
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                const Ending ending = inChild([&] {
                    test::TestSpace space(4096);
                    Memspace &ms = space.m_memspace;
                    AddressType at, node;
                    {
                        Map map(new_instance, ms);
                        // The node address is taken from what insert returns, before the map
                        // handle ends.
                        node = map.insert("abcdefgh", vln_ptr<int>(AddressType(8))).getAddress();
                        at = map.getAddress();
                    }
                    for (std::size_t i = 0; i < c.length.size(); ++i) {
                        poke(ms, node + 24 + i, c.length[i], 1);
                    }
                    const Map map{mptr(ms, at)};
                    vln_ptr<int> value;
                    (void)map.findValue("abcdefgh", value);
                    (void)Map::valueOf(map.first());
                }, std::chrono::seconds(10));
                EXPECT_EQ(Ending::refused, ending) << nameOf(ending);
            }
        }

        // --- records checked against an exact allocation (a heap buffer of the
        // record's size, so that the sanitizer sees any read past it) ---

        TEST(DamagedRecords, AStringRecordViewStaysWithinItsAllocation)
        {
            struct Case
            {
                std::vector<std::uint8_t> bytes;
                std::optional<std::size_t> length; // none: refused
            };
            // Each byte sequence goes into a heap buffer of exactly its own size. A given length
            // means tryView must accept the sequence with that size; nullopt means it must refuse
            // it.
            const Case cases[] = {{{0x03, 'a', 'b', 'c'}, 3},
                                  {{0x04, 'a', 'b', 'c'}, std::nullopt},
                                  {{0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}, std::nullopt},
                                  {{0xFF, 0xFF, 0xFF, 0x7F}, std::nullopt},
                                  {{0x80, 0x80}, std::nullopt},
                                  {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},
                                  {{}, std::nullopt},
                                  {{0x00}, 0},
                                  {{0x80, 0x02, 'x', 'y'}, 2}};
            for (const Case &c : cases) {
                auto buffer = std::make_unique<std::byte[]>(c.bytes.size());
                // The empty case allocates zero bytes and copies nothing.
                if (!c.bytes.empty()) {
                    std::memcpy(buffer.get(), c.bytes.data(), c.bytes.size());
                }
                const auto view = o_base_string::tryView(buffer.get(), c.bytes.size());
                // ASSERT stops at the first case where acceptance differs, since the size check
                // below needs the view.
                ASSERT_EQ(c.length.has_value(), view.has_value()) << c.bytes.size() << " bytes";
                if (view) {
                    EXPECT_EQ(*c.length, view->size());
                }
            }
        }

        using object_model::IndexVT;
        using object_model::o_object;
        using object_model::PosVT;
        using object_model::XValue;

        // An o_object record of 3 positional and 2 indexed members.
        std::vector<std::byte> objectRecord()
        {
            PosVT::Data pos;
            pos.m_types = {StorageClass::INT64, StorageClass::INT64, StorageClass::INT64};
            pos.m_values = {11, 12, 13};
            std::vector<XValue> index{XValue(7, StorageClass::INT64, 70), XValue(9, StorageClass::INT64, 90)};
            // measure gives the byte count for these arguments, and the object is built in place
            // in a buffer of exactly that size.
            std::vector<std::byte> bytes(o_object::measure(5, 0, 0, 0, pos, 2, index));
            new (bytes.data()) o_object(5, 0, 0, 0, pos, 2, index);
            return bytes;
        }

        // Reads everything the record says it holds, within the record once it fits.
        std::uint64_t readObject(const std::byte *record, std::size_t size)
        {
            using Sections = o_object::Sections;
            // Nothing is read from a record whose sections do not fit its size. Returning 0 tells
            // the caller it was refused.
            if (!Sections::fits(record, size)) {
                return 0;
            }
            const auto *object = reinterpret_cast<const o_object *>(record);
            std::uint64_t sum = object->getClassRef();
            const PosVT &pos = object->posVT();
            // Asks for two positions past getFirst() + size(), and never more than 1000. A value
            // is used only when get reports one.
            for (std::uint32_t i = 0; i < pos.getFirst() + pos.size() + 2 && i < 1000; ++i) {
                if (auto value = pos.get(i)) {
                    sum += value->second;
                }
            }
            const IndexVT &index = object->indexVT();
            for (std::uint32_t i = 0; i < index.size(); ++i) {
                sum += index.getItem(i).getValue();
            }
            // Probes keys 0 to 11, which include the stored keys 7 and 9 and absent keys around
            // them.
            for (std::uint32_t i = 0; i < 12; ++i) {
                if (auto value = index.get(i)) {
                    sum += value->second;
                }
            }
            // A record accepted by fits must not claim to be larger than its allocation.
            EXPECT_LE(object->sizeOf(), size);
            // Adding 1 lets the caller tell a read record apart from a refused one even when the
            // sum is 0.
            return sum + 1;
        }

        TEST(DamagedRecords, AnObjectRecordIsReadOnlyWhenItsSectionsFitItsAllocation)
        {
            const std::vector<std::byte> pristine = objectRecord();
            // The intact record fits exactly its own size and no smaller.
            EXPECT_TRUE(o_object::Sections::fits(pristine.data(), pristine.size()));
            EXPECT_FALSE(o_object::Sections::fits(pristine.data(), pristine.size() - 1));
            // The head of PosVT (n at 28, f at 29), the class reference and m.
            const std::size_t n_at = 28, f_at = 29;
            const std::size_t class_at = 30 + 27;
            const std::size_t m_at = class_at + 1 + 2;
            const std::uint8_t edges[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x04, 0x03, 0x02};
            unsigned refused = 0, read = 0;
            // 4 offsets x 8 values x 3 cuts = 96 cases, each on a fresh copy of the pristine
            // bytes.
            for (std::size_t at : {n_at, f_at, class_at, m_at}) {
                for (std::uint8_t value : edges) {
                    for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(9)}) {
                        std::vector<std::byte> damaged = pristine;
                        damaged[at] = std::byte(value);
                        // An exact allocation of the record's (possibly cut) size.
                        const std::size_t size = damaged.size() - std::min(cut, damaged.size());
                        auto buffer = std::make_unique<std::byte[]>(size);
                        std::memcpy(buffer.get(), damaged.data(), size);
                        try {
                            (readObject(buffer.get(), size) ? read : refused) += 1;
                        } catch (const InternalException &) {
                            // A section whose version word reads above 0.
                            ++refused;
                        }
                    }
                }
            }
            // Both outcomes must occur, so fits neither accepts every damaged record nor refuses
            // every one.
            EXPECT_GT(refused, 0u);
            EXPECT_GT(read, 0u);
            // Seeded bytes anywhere in the record.
            std::mt19937_64 rng(envNumber("VORLEN_FUZZ_SEED", 8));
            // 20 cases per VORLEN_FUZZ_CASES, which is 1200 by default. They run in this process
            // rather than in a forked child.
            for (std::uint64_t n = 0; n < 20 * envNumber("VORLEN_FUZZ_CASES", 60); ++n) {
                std::vector<std::byte> damaged = pristine;
                // Replaces one to three random bytes; the same byte may be hit twice.
                for (std::uint64_t k = 1 + rng() % 3; k > 0; --k) {
                    damaged[rng() % damaged.size()] = std::byte(rng());
                }
                // The allocation also loses 0 to 3 bytes from its end.
                const std::size_t size = damaged.size() - rng() % 4;
                auto buffer = std::make_unique<std::byte[]>(size);
                std::memcpy(buffer.get(), damaged.data(), size);
                try {
                    // The result is ignored. Each case passes if readObject ends without a signal,
                    // a sanitizer report or a failed EXPECT inside it.
                    readObject(buffer.get(), size);
                } catch (const AbstractException &) {
                    // A section version above 0 is refused by its reader.
                }
            }
        }

    }
}
