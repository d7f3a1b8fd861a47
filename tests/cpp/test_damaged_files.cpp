// Damaged data files: whatever a file has suffered (flipped bits, runs of bytes, zeroed
// or 0xFF sectors and blocks, stale and swapped blocks, truncation, blocks crafted and
// re-checksummed), opening and reading it gives exactly what was committed or fails at
// once with an IOException; a writer never opens it for writing when it is damaged where
// that matters, and never reports a commit that cannot be read back.
//
// Limits of the format, counted apart and allowed: page images and diff blocks carry no
// checksum, so damage reaching them may read as wrong bytes; index contents forged under
// a recomputed hash read as they say; and damage to the block that ends the DRAM change
// log that takes back exactly the last commit is what a crash during that commit leaves,
// so the file opens at the state before.
//
// The seeded fuzz runs each case in a child process under a time limit (a hang or a
// crash is a finding, not the end of the run). VORLEN_FUZZ_CASES sets the number of
// cases of each kind (dev/stress.sh passes a large one), VORLEN_FUZZ_SEED the seed,
// VORLEN_FUZZ_CASE_SECONDS the limit of one case, VORLEN_FUZZ_ONLY=kind,n one case alone.
#include "core/memory/diff_utils.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/DataFileLayout.hpp"
#include "core/storage/WriterActivity.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/hash.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vln
{
    namespace
    {
        using Bytes = std::vector<char>;
        using Pages = std::map<std::uint64_t, Bytes>;

        // Small blocks, so that a dozen commits give streams of several blocks.
        constexpr std::uint32_t P = 4096;
        constexpr std::uint32_t DRAM_HINT = 4064;
        constexpr std::uint32_t B = 4096;
        constexpr std::uint32_t DRAM_P = B - 32;
        constexpr std::uint32_t STATES = 12;
        const std::vector<std::uint64_t> POOL{1, 2, 3, 5, 8, 13};
        const FlagSet<AccessOptions> READ{AccessOptions::read};

        Bytes pattern(std::uint64_t seed)
        {
            Bytes result(P);
            std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
            for (auto &c : result) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                c = static_cast<char>(x >> 56);
            }
            return result;
        }

        Bytes readAll(const std::string &path)
        {
            std::ifstream in(path, std::ios::binary);
            return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }

        void writeAll(const std::string &path, const Bytes &bytes)
        {
            {
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            }
            test::leaveAtRest(path);
        }

        std::uint64_t loadU64(const Bytes &file, std::uint64_t at)
        {
            std::uint64_t value = 0;
            std::memcpy(&value, file.data() + at, sizeof(value));
            return value;
        }

        void storeU64(Bytes &file, std::uint64_t at, std::uint64_t value)
        {
            std::memcpy(file.data() + at, &value, sizeof(value));
        }

        // The checksum word of a change-log block: XOR of the words before it.
        void resum(Bytes &file, std::uint64_t block)
        {
            std::uint64_t sum = 0;
            for (std::uint64_t at = block; at + 8 < block + B; at += 8) {
                sum ^= loadU64(file, at);
            }
            storeU64(file, block + B - 8, sum);
        }

        // The hash of a DRAM chunk that fills the block at `block`.
        void rehash(Bytes &file, std::uint64_t block)
        {
            std::uint32_t state = 0;
            std::memcpy(&state, file.data() + block + 12, 4);
            const std::uint64_t page = loadU64(file, block + 16);
            storeU64(file, block + 4, MurmurHash64A(file.data() + block + 24, DRAM_P, page + state));
        }

        // The file's blocks by the stream they belong to (first block k of the layout),
        // found by following the links of the intact file; the rest is the page store.
        struct Layout
        {
            o_prefix_config config;
            std::map<std::uint64_t, unsigned> stream_of;

            static bool checksummed(unsigned k) { return k == 1 || k == 2 || k == 5; }
            static bool dram(unsigned k) { return k == 0 || k == 4; }

            static Layout of(const Bytes &file)
            {
                Layout layout;
                layout.config = o_prefix_config::validate(reinterpret_cast<const std::byte *>(file.data()),
                                                          file.size(), "fuzz");
                const unsigned streams = layout.config.hasExtension() ? 6 : 4;
                for (unsigned k = 0; k < streams; ++k) {
                    std::uint64_t at = layout.config.streamStart(k);
                    while (at != 0 && at + B <= file.size() && !layout.stream_of.contains(at)) {
                        layout.stream_of[at] = k;
                        at = loadU64(file, at + (checksummed(k) ? B - 16 : B - 8));
                    }
                }
                return layout;
            }

            // The block that holds the end of the DRAM change log: rewritten in place by
            // every commit, and what a crash during a commit tears or leaves as it was.
            std::uint64_t lastDRAMLogBlock() const
            {
                std::uint64_t last = config.streamStart(1);
                for (const auto &[at, k] : stream_of) {
                    if (k == 1) {
                        last = at;
                    }
                }
                return last;
            }

            std::vector<std::uint64_t> blocksOf(std::function<bool(unsigned)> which) const
            {
                std::vector<std::uint64_t> result;
                for (const auto &[at, k] : stream_of) {
                    if (which(k)) {
                        result.push_back(at);
                    }
                }
                return result;
            }

            // Whether some byte of [from, to) lies in the page store.
            bool inPageStore(std::uint64_t from, std::uint64_t to) const
            {
                for (std::uint64_t block = from / B * B; block < to; block += B) {
                    if (block >= config.fixedEnd() && !stream_of.contains(block)) {
                        return true;
                    }
                }
                return false;
            }
        };

        // A data file of STATES commits of random pages, some written as diffs, with the
        // file as it stood after each commit and the pages as each state leaves them.
        struct Subject
        {
            std::optional<std::uint64_t> step;
            std::vector<Pages> states; // [0] empty
            std::vector<Bytes> snapshots;
            Bytes pristine;
            Layout layout;

            static Subject make(const std::string &path, std::optional<std::uint64_t> step, unsigned seed)
            {
                Subject subject;
                subject.step = step;
                std::mt19937 rng(seed);
                BDevStorage::create(path, P, DRAM_HINT, step);
                subject.states.resize(1);
                subject.snapshots.push_back(readAll(path));
                {
                    BDevStorage writer(path, AccessType::read_write, LockFlags(true), 512);
                    for (std::uint32_t state = 1; state <= STATES; ++state) {
                        Pages pages = subject.states.back();
                        for (std::size_t n = 1 + rng() % 3, i = 0; i < n; ++i) {
                            const std::uint64_t page = POOL[rng() % POOL.size()];
                            auto it = pages.find(page);
                            Bytes image = it != pages.end() ? it->second : pattern(rng());
                            bool written = false;
                            if (it != pages.end() && rng() % 2 == 0) {
                                for (int k = 0; k < 3; ++k) {
                                    image[rng() % P] = static_cast<char>(rng());
                                }
                                std::vector<std::uint16_t> runs;
                                written = getDiffs(it->second.data(), image.data(), P, runs) &&
                                          writer.writeDiffs(page * P, state, P, image.data(), runs, 4);
                            } else {
                                image = pattern(rng());
                            }
                            if (!written) {
                                writer.write(page * P, state, P, image.data());
                            }
                            pages[page] = image;
                        }
                        EXPECT_TRUE(writer.flush());
                        subject.states.push_back(std::move(pages));
                        subject.snapshots.push_back(readAll(path));
                    }
                    writer.close();
                }
                subject.pristine = readAll(path);
                subject.layout = Layout::of(subject.pristine);
                return subject;
            }
        };

        enum Kind : unsigned
        {
            bit_flips,
            byte_run,
            zero_sector,
            ff_sector,
            zero_block,
            stale_block,
            swapped_blocks,
            truncation,
            crafted_dram_chunk,
            crafted_log_block,
            crafted_link,
            KIND_COUNT
        };

        const char *const KIND_NAMES[KIND_COUNT] = {"bit flips",   "byte run",       "zeroed sector", "0xFF sector",
                                                    "zeroed block", "stale block",   "swapped blocks", "truncation",
                                                    "crafted DRAM chunk", "crafted log block", "crafted link"};

        struct Mutant
        {
            Bytes file;
            // The damage reached page images or diff blocks, which carry no checksum: wrong
            // bytes read from there are a limit of the format.
            bool touches_page_store = false;
            // The damage reached the block that holds the end of the DRAM change log.
            bool touches_commit_point = false;
            // The damage rewrote the page indexes' contents under a valid hash.
            bool forged = false;
        };

        std::uint64_t pick(std::mt19937_64 &rng, std::uint64_t n) { return n == 0 ? 0 : rng() % n; }

        // A block to damage: half the time one of the streams', else anywhere above the
        // configuration page.
        std::uint64_t someBlock(std::mt19937_64 &rng, const Subject &s)
        {
            if (rng() % 2 == 0 && !s.layout.stream_of.empty()) {
                auto it = s.layout.stream_of.begin();
                std::advance(it, static_cast<long>(pick(rng, s.layout.stream_of.size())));
                return it->first;
            }
            return 4096 + pick(rng, (s.pristine.size() - 4096) / B) * B;
        }

        Mutant mutate(Kind kind, std::mt19937_64 &rng, const Subject &s)
        {
            Mutant m{s.pristine};
            Bytes &f = m.file;
            auto touched = [&](std::uint64_t a, std::uint64_t b) {
                m.touches_page_store = m.touches_page_store || s.layout.inPageStore(a, b);
                const std::uint64_t commit_point = s.layout.lastDRAMLogBlock();
                m.touches_commit_point = m.touches_commit_point || (a < commit_point + B && b > commit_point);
            };
            switch (kind) {
            case bit_flips: {
                const std::uint64_t block = someBlock(rng, s);
                const std::uint64_t at = block + pick(rng, B);
                for (std::size_t n = 1 + pick(rng, 3), i = 0; i < n; ++i) {
                    f[at] = static_cast<char>(f[at] ^ (1 << pick(rng, 8)));
                }
                touched(at, at + 1);
                break;
            }
            case byte_run: {
                const std::uint64_t block = someBlock(rng, s);
                const std::uint64_t at = block + pick(rng, B);
                const std::uint64_t n = std::min<std::uint64_t>(1 + pick(rng, 64), f.size() - at);
                for (std::uint64_t i = 0; i < n; ++i) {
                    f[at + i] = static_cast<char>(rng());
                }
                touched(at, at + n);
                break;
            }
            case zero_sector:
            case ff_sector: {
                const std::uint64_t at = someBlock(rng, s) + pick(rng, B / 512) * 512;
                std::fill(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + 512),
                          kind == zero_sector ? 0 : char(0xFF));
                touched(at, at + 512);
                break;
            }
            case zero_block: {
                const std::uint64_t at = someBlock(rng, s);
                std::fill(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + B), 0);
                touched(at, at + B);
                break;
            }
            case stale_block: {
                // A block as an earlier commit left it (a lost or misdirected write).
                for (int attempt = 0; attempt < 50; ++attempt) {
                    const std::uint64_t at = someBlock(rng, s);
                    const Bytes &old = s.snapshots[pick(rng, s.snapshots.size() - 1)];
                    if (at + B > old.size() ||
                        std::equal(old.begin() + static_cast<long>(at), old.begin() + static_cast<long>(at + B),
                                   f.begin() + static_cast<long>(at))) {
                        continue;
                    }
                    std::copy(old.begin() + static_cast<long>(at), old.begin() + static_cast<long>(at + B),
                              f.begin() + static_cast<long>(at));
                    touched(at, at + B);
                    break;
                }
                break;
            }
            case swapped_blocks: {
                const std::uint64_t a = someBlock(rng, s);
                const std::uint64_t b = someBlock(rng, s);
                std::swap_ranges(f.begin() + static_cast<long>(a), f.begin() + static_cast<long>(a + B),
                                 f.begin() + static_cast<long>(b));
                touched(a, a + B);
                touched(b, b + B);
                break;
            }
            case truncation: {
                const std::uint64_t size = 4096 + pick(rng, f.size() - 4096);
                // Reads past the end fail: no part of the file may read as wrong bytes.
                f.resize(size);
                touched(size, s.pristine.size());
                m.touches_page_store = false;
                break;
            }
            case crafted_dram_chunk: {
                const auto blocks = s.layout.blocksOf(Layout::dram);
                const std::uint64_t at = blocks[pick(rng, blocks.size())];
                const std::uint64_t how = pick(rng, 4);
                switch (how) {
                case 0: storeU64(f, at + 16, 16777218); break;
                case 1: storeU64(f, at + 16, 1 + pick(rng, 8)); break;
                case 2: {
                    std::uint32_t state = 0;
                    std::memcpy(&state, f.data() + at + 12, 4);
                    state = rng() % 2 ? state - 1 : state + 1 + static_cast<std::uint32_t>(pick(rng, 3));
                    std::memcpy(f.data() + at + 12, &state, 4);
                    break;
                }
                default:
                    // Index content forged under a valid hash: an item that now names another
                    // stored page reads that page, and nothing in the format can tell.
                    f[at + 24 + pick(rng, DRAM_P)] ^= 0x10;
                    m.forged = true;
                    break;
                }
                rehash(f, at);
                touched(at, at + B);
                break;
            }
            case crafted_log_block: {
                const auto blocks = s.layout.blocksOf(Layout::checksummed);
                const std::uint64_t at = blocks[pick(rng, blocks.size())];
                if (rng() % 2 == 0) {
                    // A record lengthened or shortened, where one starts at the block's start.
                    std::uint32_t length = 0;
                    std::memcpy(&length, f.data() + at, 4);
                    const std::uint32_t deltas[] = {1, 4, 8, 28, 0xFFFFFFFFu};
                    length += deltas[pick(rng, 5)];
                    std::memcpy(f.data() + at, &length, 4);
                } else {
                    f[at + pick(rng, B - 16)] ^= static_cast<char>(1 + pick(rng, 255));
                }
                resum(f, at);
                touched(at, at + B);
                break;
            }
            case crafted_link: {
                const std::uint64_t at = s.layout.stream_of.empty() ? 4096 : someBlock(rng, s);
                auto it = s.layout.stream_of.find(at);
                const unsigned k = it == s.layout.stream_of.end() ? 0 : it->second;
                const std::uint64_t link_at = at + (Layout::checksummed(k) ? B - 16 : B - 8);
                const std::uint64_t targets[] = {s.layout.config.streamStart(pick(rng, 4)),
                                                 4096 + pick(rng, f.size() / B) * B, at, 4096 + 17,
                                                 f.size() + B * (1 + pick(rng, 4))};
                storeU64(f, link_at, targets[pick(rng, 5)]);
                if (Layout::checksummed(k)) {
                    resum(f, at);
                }
                touched(at, at + B);
                break;
            }
            default: break;
            }
            return m;
        }

        // What one case found, sent from the child to the parent.
        struct Findings
        {
            std::uint32_t opened_read_only = 0;
            std::uint32_t opened_writer = 0;
            std::uint32_t refusals = 0;
            // Reads that returned bytes other than the model's.
            std::uint32_t wrong_reads = 0;
            // Failures that were not IOException.
            std::uint32_t other_exceptions = 0;
            // A state below the last committed one taken for the newest, or a commit the
            // writer reported done that does not read back.
            std::uint32_t lost_commits = 0;
            // Opens at the state before the last committed one.
            std::uint32_t one_state_back = 0;
            std::uint32_t longest_refusal_ms = 0;
            char first_problem[200] = {};
        };

        void note(Findings &findings, const std::string &what)
        {
            if (findings.first_problem[0] == 0) {
                std::snprintf(findings.first_problem, sizeof(findings.first_problem), "%s", what.c_str());
            }
        }

        template <typename F> bool refusedByIOException(Findings &findings, F &&action, const char *what)
        {
            const auto start = std::chrono::steady_clock::now();
            try {
                action();
                return false;
            } catch (const IOException &) {
                ++findings.refusals;
            } catch (const std::exception &e) {
                ++findings.other_exceptions;
                note(findings, std::string(what) + ": " + e.what());
            }
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  start)
                                .count();
            findings.longest_refusal_ms = std::max<std::uint32_t>(findings.longest_refusal_ms,
                                                                  static_cast<std::uint32_t>(ms));
            return true;
        }

        // Reads every page of every state up to the storage's last one against the model.
        void readAgainstModel(const BDevStorage &storage, const std::vector<Pages> &states, Findings &findings,
                              const char *who)
        {
            const std::uint32_t last = std::min<std::uint32_t>(storage.getMaxStateNum(), states.size() - 1);
            Bytes buffer(P);
            for (std::uint32_t state = 1; state <= last; ++state) {
                for (const auto &[page, image] : states[state]) {
                    try {
                        storage.read(page * P, state, P, buffer.data(), READ);
                        if (buffer != image) {
                            ++findings.wrong_reads;
                            note(findings, std::string(who) + ": wrong bytes of page " + std::to_string(page) +
                                               " at state " + std::to_string(state));
                        }
                    } catch (const IOException &) {
                    } catch (const std::exception &e) {
                        ++findings.other_exceptions;
                        note(findings, std::string(who) + " read: " + e.what());
                    }
                }
            }
        }

        void checkState(const BDevStorage &storage, std::uint32_t expected, Findings &findings, const char *who)
        {
            if (storage.getMaxStateNum() + 1 == expected) {
                ++findings.one_state_back;
                note(findings, std::string(who) + " opened one state back");
            } else if (storage.getMaxStateNum() < expected) {
                ++findings.lost_commits;
                note(findings, std::string(who) + " opened at state " + std::to_string(storage.getMaxStateNum()) +
                                   " of " + std::to_string(expected));
            }
        }

        // One damaged file: opened read-only, then read/write with a further commit, each
        // checked against the model.
        Findings examine(const std::string &path, const Subject &s)
        {
            Findings findings;
            std::optional<BDevStorage> reader;
            if (!refusedByIOException(findings, [&] { reader.emplace(path, AccessType::read_only); }, "reader open")) {
                ++findings.opened_read_only;
                checkState(*reader, STATES, findings, "reader");
                readAgainstModel(*reader, s.states, findings, "reader");
            }
            reader.reset();

            std::optional<BDevStorage> writer;
            if (refusedByIOException(
                    findings, [&] { writer.emplace(path, AccessType::read_write, LockFlags(true), 512); },
                    "writer open")) {
                return findings;
            }
            ++findings.opened_writer;
            checkState(*writer, STATES, findings, "writer");
            readAgainstModel(*writer, s.states, findings, "writer");
            const std::uint32_t state = writer->getMaxStateNum() + 1;
            const Bytes image = pattern(777);
            bool committed = false;
            try {
                writer->write(21 * P, state, P, image.data());
                committed = writer->flush();
                writer->close();
            } catch (const IOException &) {
                return findings;
            } catch (const std::exception &e) {
                ++findings.other_exceptions;
                note(findings, std::string("writer commit: ") + e.what());
                return findings;
            }
            writer.reset();
            if (!committed) {
                return findings;
            }
            // A commit reported done reads back, whatever else the file holds.
            try {
                BDevStorage again(path, AccessType::read_only);
                Bytes buffer(P);
                again.read(21 * P, state, P, buffer.data(), READ);
                if (again.getMaxStateNum() != state || buffer != image) {
                    ++findings.lost_commits;
                    note(findings, "the commit of state " + std::to_string(state) + " does not read back");
                }
            } catch (const std::exception &e) {
                ++findings.lost_commits;
                note(findings, std::string("the file does not open after a commit reported done: ") + e.what());
            }
            return findings;
        }

        enum class Ending
        {
            finished,
            hang,
            crash
        };

        // Runs `examine` in a child under the time limit.
        Ending examineInChild(const std::string &path, const Subject &s, std::chrono::seconds limit,
                              Findings &findings)
        {
            int fds[2];
            if (pipe(fds) != 0) {
                throw std::runtime_error("pipe failed");
            }
            const pid_t pid = fork();
            if (pid == -1) {
                throw std::runtime_error("fork failed");
            }
            if (pid == 0) {
                close(fds[0]);
                Findings found;
                try {
                    found = examine(path, s);
                } catch (const std::exception &e) {
                    ++found.other_exceptions;
                    note(found, std::string("escaped: ") + e.what());
                }
                const ssize_t written = write(fds[1], &found, sizeof(found));
                _exit(written == static_cast<ssize_t>(sizeof(found)) ? 0 : 3);
            }
            close(fds[1]);
            const auto deadline = std::chrono::steady_clock::now() + limit;
            int status = 0;
            for (;;) {
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    break;
                }
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    close(fds[0]);
                    return Ending::hang;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const bool read_whole = read(fds[0], &findings, sizeof(findings)) == static_cast<ssize_t>(sizeof(findings));
            close(fds[0]);
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 && read_whole ? Ending::finished : Ending::crash;
        }

        unsigned envOr(const char *name, unsigned fallback)
        {
            const char *value = std::getenv(name);
            return value && *value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : fallback;
        }

        struct Tally
        {
            unsigned tried = 0;
            unsigned refused = 0;
            unsigned opened = 0;
            unsigned wrong_reads_outside = 0;
            unsigned wrong_reads_page_store = 0;
            unsigned wrong_reads_forged = 0;
            unsigned other_exceptions = 0;
            unsigned lost = 0;
            unsigned as_after_crash = 0;
            unsigned hangs = 0;
            unsigned crashes = 0;
            unsigned longest_refusal_ms = 0;
        };

        class DamagedFilesTest : public test::TempDirTest, public ::testing::WithParamInterface<std::optional<std::uint64_t>>
        {
        };

        TEST_P(DamagedFilesTest, EveryMutantReadsAsCommittedOrIsRefused)
        {
            const unsigned per_kind = envOr("VORLEN_FUZZ_CASES", 10);
            const unsigned seed = envOr("VORLEN_FUZZ_SEED", 20261214);
            const std::chrono::seconds limit(envOr("VORLEN_FUZZ_CASE_SECONDS", 20));
            const std::string origin = m_dir + "/origin.vln";
            const Subject subject = Subject::make(origin, GetParam(), seed);
            std::mt19937_64 rng(seed * 31 + (GetParam() ? 1 : 0));
            std::array<Tally, KIND_COUNT> tallies{};
            // VORLEN_FUZZ_ONLY=kind,n runs that one case alone (kinds counted from 0).
            std::optional<std::pair<unsigned, unsigned>> only;
            if (const char *value = std::getenv("VORLEN_FUZZ_ONLY")) {
                unsigned k = 0, n = 0;
                if (std::sscanf(value, "%u,%u", &k, &n) == 2) {
                    only.emplace(k, n);
                }
            }
            for (unsigned kind = 0; kind < KIND_COUNT; ++kind) {
                Tally &tally = tallies[kind];
                for (unsigned n = 0; n < per_kind; ++n) {
                    const Mutant mutant = mutate(static_cast<Kind>(kind), rng, subject);
                    if (mutant.file == subject.pristine) {
                        continue;
                    }
                    if (only && (only->first != kind || only->second != n)) {
                        continue;
                    }
                    std::filesystem::remove(m_path);
                    std::filesystem::remove(m_path + ".lock");
                    writeAll(m_path, mutant.file);
                    Findings findings;
                    const Ending ending = examineInChild(m_path, subject, limit, findings);
                    ++tally.tried;
                    const std::string where = std::string(KIND_NAMES[kind]) + " #" + std::to_string(n);
                    if (ending == Ending::hang) {
                        ++tally.hangs;
                        ADD_FAILURE() << where << ": no answer within " << limit.count() << " s";
                        continue;
                    }
                    if (ending == Ending::crash) {
                        ++tally.crashes;
                        ADD_FAILURE() << where << ": the process died";
                        continue;
                    }
                    tally.refused += findings.refusals > 0 ? 1 : 0;
                    tally.opened += findings.opened_read_only + findings.opened_writer > 0 ? 1 : 0;
                    tally.other_exceptions += findings.other_exceptions;
                    // Damage to the block that ends the DRAM change log that takes back exactly
                    // the last commit is what a crash during that commit leaves: the file
                    // cannot tell the two apart, and opens at the state before.
                    std::uint32_t lost = findings.lost_commits;
                    if (mutant.touches_commit_point) {
                        tally.as_after_crash += findings.one_state_back > 0 ? 1 : 0;
                    } else {
                        lost += findings.one_state_back;
                    }
                    tally.lost += lost;
                    tally.longest_refusal_ms = std::max(tally.longest_refusal_ms, findings.longest_refusal_ms);
                    if (mutant.touches_page_store) {
                        tally.wrong_reads_page_store += findings.wrong_reads;
                    } else if (mutant.forged) {
                        tally.wrong_reads_forged += findings.wrong_reads;
                    } else {
                        tally.wrong_reads_outside += findings.wrong_reads;
                    }
                    EXPECT_EQ(0u, findings.other_exceptions) << where << ": " << findings.first_problem;
                    EXPECT_EQ(0u, lost) << where << ": " << findings.first_problem;
                    if (!mutant.touches_page_store && !mutant.forged) {
                        EXPECT_EQ(0u, findings.wrong_reads) << where << ": " << findings.first_problem;
                    }
                }
            }
            std::printf("%-20s %6s %7s %6s %12s %12s %12s %6s %5s %11s %5s %7s %10s\n", "kind", "tried", "refused",
                        "opened", "wrong-other", "wrong-pages", "wrong-forged", "nonIO", "lost", "as-if-crash", "hangs",
                        "crashes", "longest-ms");
            for (unsigned kind = 0; kind < KIND_COUNT; ++kind) {
                const Tally &t = tallies[kind];
                std::printf("%-20s %6u %7u %6u %12u %12u %12u %6u %5u %11u %5u %7u %10u\n", KIND_NAMES[kind], t.tried,
                            t.refused, t.opened, t.wrong_reads_outside, t.wrong_reads_page_store, t.wrong_reads_forged,
                            t.other_exceptions, t.lost, t.as_after_crash, t.hangs, t.crashes, t.longest_refusal_ms);
            }
        }

        // A DRAM chunk as the stream holds it: where, of which page and state, and whether
        // its hash holds.
        struct Chunk
        {
            std::uint64_t at;
            std::uint32_t state;
            std::uint64_t page;
            bool valid;
        };

        std::vector<Chunk> dramChunks(const Layout &layout, const Bytes &file)
        {
            std::vector<Chunk> result;
            for (std::uint64_t at : layout.blocksOf([](unsigned k) { return k == 0; })) {
                Chunk chunk{at, 0, loadU64(file, at + 16), false};
                std::memcpy(&chunk.state, file.data() + at + 12, 4);
                chunk.valid = loadU64(file, at + 4) ==
                              MurmurHash64A(file.data() + at + 24, DRAM_P, chunk.page + chunk.state);
                result.push_back(chunk);
            }
            return result;
        }

        // The blocks of stream k in chain order.
        std::vector<std::uint64_t> chain(const Layout &layout, const Bytes &file, unsigned k)
        {
            std::vector<std::uint64_t> result;
            std::set<std::uint64_t> seen;
            for (std::uint64_t at = layout.config.streamStart(k); at != 0 && at + B <= file.size() && seen.insert(at).second;
                 at = loadU64(file, at + (Layout::checksummed(k) ? B - 16 : B - 8))) {
                result.push_back(at);
            }
            return result;
        }

        template <typename F> std::optional<IOException> ioFailureOf(F &&action)
        {
            try {
                action();
            } catch (const IOException &e) {
                return e;
            }
            return std::nullopt;
        }

        // Both opens fail with an IOException whose message holds `text`.
        void expectRefused(const std::string &path, const std::string &text)
        {
            for (AccessType access : {AccessType::read_only, AccessType::read_write}) {
                SCOPED_TRACE(access == AccessType::read_only ? "reader" : "writer");
                const auto failure = ioFailureOf([&] { BDevStorage storage(path, access, LockFlags(true), 512); });
                ASSERT_TRUE(failure) << "opened";
                EXPECT_NE(std::string::npos, failure->getMessage().find(text)) << failure->getMessage();
            }
        }

        class CraftedDamageTest : public test::TempDirTest
        {
        protected:
            Subject subject;

            void SetUp() override
            {
                test::TempDirTest::SetUp();
                subject = Subject::make(m_path, std::nullopt, 7);
            }
        };

        // One flipped byte in the newest chunk of a DRAM page: the page must not read as an
        // older state's image, and a writer must not wipe the chunk and commit on top.
        TEST_F(CraftedDamageTest, DamageToTheNewestChunkOfAPageIsRefusedAndLeftOnDisk)
        {
            const auto chunks = dramChunks(subject.layout, subject.pristine);
            auto newest = std::find_if(chunks.begin(), chunks.end(),
                                       [](const Chunk &c) { return c.valid && c.state == STATES; });
            ASSERT_NE(chunks.end(), newest);
            Bytes file = subject.pristine;
            file[newest->at + 24 + 100] ^= 0x20;
            writeAll(m_path, file);
            expectRefused(m_path, "DRAM_IOStream::load error: damaged chunk at " + std::to_string(newest->at));
            EXPECT_EQ(file, readAll(m_path)) << "a refused writer changed the file";
        }

        // A DRAM page replaced by its own previous version, restamped and re-hashed as the
        // newest: every chunk checks out, but the index is not the one of the last state.
        TEST_F(CraftedDamageTest, AnIndexOfAnotherStateIsRefused)
        {
            const auto chunks = dramChunks(subject.layout, subject.pristine);
            int refused_for_its_state = 0;
            for (const Chunk &newest : chunks) {
                if (!newest.valid || newest.state != STATES) {
                    continue;
                }
                for (const Chunk &older : chunks) {
                    if (!older.valid || older.page != newest.page || older.state != STATES - 1) {
                        continue;
                    }
                    SCOPED_TRACE("page " + std::to_string(newest.page));
                    Bytes file = subject.pristine;
                    std::copy_n(subject.pristine.begin() + static_cast<long>(older.at + 24), DRAM_P,
                                file.begin() + static_cast<long>(newest.at + 24));
                    rehash(file, newest.at);
                    writeAll(m_path, file);
                    expectRefused(m_path, "");
                    const auto failure = ioFailureOf([&] { BDevStorage storage(m_path, AccessType::read_only); });
                    if (failure && failure->getMessage().find("but the DRAM change log's last state is 12") !=
                                       std::string::npos) {
                        ++refused_for_its_state;
                    }
                }
            }
            // The page holding the sparse index's header.
            EXPECT_GE(refused_for_its_state, 1);
        }

        // A chunk whose page number was set far out (hash recomputed) must not size the
        // allocator: the open fails at once.
        TEST_F(CraftedDamageTest, APageNumberBeyondTheFileIsRefusedBeforeAnythingIsSized)
        {
            const auto chunks = dramChunks(subject.layout, subject.pristine);
            auto newest = std::find_if(chunks.begin(), chunks.end(),
                                       [](const Chunk &c) { return c.valid && c.state == STATES; });
            ASSERT_NE(chunks.end(), newest);
            Bytes file = subject.pristine;
            storeU64(file, newest->at + 16, 16777218);
            rehash(file, newest->at);
            writeAll(m_path, file);
            // In a child under a time limit: without the check the open never returns.
            Findings findings;
            ASSERT_EQ(Ending::finished, examineInChild(m_path, subject, std::chrono::seconds(20), findings));
            EXPECT_EQ(0u, findings.opened_read_only + findings.opened_writer);
            expectRefused(m_path, "page number 16777218 beyond the file's");
        }

        // The relative page index forged under a valid hash to send its first run past the
        // end of the page store: a writer would acknowledge a commit whose page then cannot
        // be read, and a reader would read past the file. Both opens are refused.
        TEST_F(CraftedDamageTest, ARelativeRunPastThePageStoreIsRefusedAtOpen)
        {
            const std::string path = m_dir + "/ext.vln";
            const Subject ext = Subject::make(path, 4 * B, 7);
            const std::uint64_t file_pages = (ext.pristine.size() - 4096) / P;
            // The newest chunk of each page of the second DRAM stream.
            std::map<std::uint64_t, Chunk> newest;
            for (std::uint64_t at : ext.layout.blocksOf([](unsigned k) { return k == 4; })) {
                Chunk chunk{at, 0, loadU64(ext.pristine, at + 16), false};
                std::memcpy(&chunk.state, ext.pristine.data() + at + 12, 4);
                chunk.valid = loadU64(ext.pristine, at + 4) ==
                              MurmurHash64A(ext.pristine.data() + at + 24, DRAM_P, chunk.page + chunk.state);
                auto it = newest.find(chunk.page);
                if (chunk.valid && (it == newest.end() || it->second.state <= chunk.state)) {
                    newest[chunk.page] = chunk;
                }
            }
            // The first run's item: relative page 1, an absolute page inside the file, flag 0.
            std::optional<std::uint64_t> item_at;
            for (const auto &[page, chunk] : newest) {
                for (std::uint64_t at = chunk.at + 24; !item_at && at + 13 <= chunk.at + 24 + DRAM_P; ++at) {
                    std::uint32_t relative = 0;
                    std::memcpy(&relative, ext.pristine.data() + at, 4);
                    const std::uint64_t absolute = loadU64(ext.pristine, at + 4);
                    if (relative == 1 && absolute >= 6 && absolute < file_pages && ext.pristine[at + 12] == 0) {
                        item_at = at;
                    }
                }
                if (item_at) {
                    for (std::uint64_t forged : {file_pages + 1000, std::uint64_t(1) << 40}) {
                        SCOPED_TRACE(forged);
                        Bytes file = ext.pristine;
                        storeU64(file, *item_at + 4, forged);
                        rehash(file, chunk.at);
                        writeAll(path, file);
                        expectRefused(path, "the relative page index does not hold together");
                    }
                    break;
                }
            }
            ASSERT_TRUE(item_at) << "no item of the first run found";
            // Intact, both open.
            writeAll(path, ext.pristine);
            const auto intact = ioFailureOf([&] { BDevStorage storage(path, AccessType::read_only); });
            EXPECT_FALSE(intact) << intact->getMessage();
        }

        // A file that lost its end: readers fail on the pages past it, and a writer must not
        // append past the hole (the lost pages would read as zeros from then on).
        TEST_F(CraftedDamageTest, AWriterRefusesAFileCutShortOfItsPageStore)
        {
            {
                BDevStorage writer(m_path, AccessType::read_write, LockFlags(true), 512);
                for (std::uint64_t page = 30; page < 36; ++page) {
                    writer.write(page * P, STATES + 1, P, pattern(page).data());
                }
                ASSERT_TRUE(writer.flush());
                writer.close();
            }
            Bytes file = readAll(m_path);
            const Layout layout = Layout::of(file);
            ASSERT_LT(layout.stream_of.rbegin()->first + B, file.size()) << "the file must end in page data";
            file.resize(file.size() - B);
            writeAll(m_path, file);
            {
                BDevStorage reader(m_path, AccessType::read_only);
                EXPECT_EQ(STATES + 1, reader.getMaxStateNum());
            }
            const auto failure = ioFailureOf(
                [&] { BDevStorage writer(m_path, AccessType::read_write, LockFlags(true), 512); });
            ASSERT_TRUE(failure) << "a writer opened a file cut short";
            EXPECT_NE(std::string::npos, failure->getMessage().find("before its page store")) << failure->getMessage();
        }

        // The last record of the page change log lengthened (checksum recomputed): read as
        // it says, every later read and the writer's next record would be misplaced.
        TEST_F(CraftedDamageTest, AChangeLogRecordThatDoesNotFillItsChunkIsRefused)
        {
            Bytes file = subject.pristine;
            const std::uint64_t block = subject.layout.config.streamStart(2);
            std::uint64_t pos = 0, last = 0;
            for (;;) {
                std::uint32_t length = 0;
                std::memcpy(&length, file.data() + block + pos, 4);
                if (length == 0) {
                    break;
                }
                last = pos;
                pos += 4 + length;
            }
            std::uint32_t length = 0;
            std::memcpy(&length, file.data() + block + last, 4);
            length += 8;
            std::memcpy(file.data() + block + last, &length, 4);
            resum(file, block);
            writeAll(m_path, file);
            expectRefused(m_path, "ChangeLogIOStream: damaged change log at " + std::to_string(block));
        }

        TEST_F(CraftedDamageTest, ALinkIntoAnotherStreamsFirstBlockIsRefused)
        {
            Bytes file = subject.pristine;
            const std::uint64_t first = subject.layout.config.streamStart(0);
            storeU64(file, first + B - 8, subject.layout.config.streamStart(2));
            writeAll(m_path, file);
            expectRefused(m_path, "links to " + std::to_string(subject.layout.config.streamStart(2)));
        }

        // A DRAM chunk's length damaged in the middle of the stream: every later chunk is
        // cut off, committed ones among them. Not the case a crash leaves (a link to a block
        // never written, always the last of the chain), which is dropped.
        TEST_F(CraftedDamageTest, ADRAMStreamCutShortInTheMiddleIsRefused)
        {
            Bytes file = subject.pristine;
            const auto blocks = chain(subject.layout, file, 0);
            ASSERT_GE(blocks.size(), 3u);
            std::uint32_t length = DRAM_P + 21;
            std::memcpy(file.data() + blocks[0], &length, 4);
            writeAll(m_path, file);
            expectRefused(m_path, "BlockIOStream::readChunk: chunk size mismatch");

            // The crash's case: the last block links to space that went to page data.
            file = subject.pristine;
            std::uint64_t page_data = 0;
            for (std::uint64_t at = subject.layout.config.fixedEnd(); at + B <= file.size(); at += B) {
                if (!subject.layout.stream_of.contains(at)) {
                    page_data = at;
                }
            }
            ASSERT_NE(0u, page_data);
            storeU64(file, blocks.back() + B - 8, page_data);
            writeAll(m_path, file);
            {
                BDevStorage writer(m_path, AccessType::read_write, LockFlags(true), 512);
                EXPECT_EQ(STATES, writer.getMaxStateNum());
                writer.write(40 * P, STATES + 1, P, pattern(40).data());
                ASSERT_TRUE(writer.flush());
                writer.close();
            }
            BDevStorage reader(m_path, AccessType::read_only);
            ASSERT_EQ(STATES + 1, reader.getMaxStateNum());
            Bytes buffer(P);
            for (const auto &[page, image] : subject.states[STATES]) {
                reader.read(page * P, STATES, P, buffer.data(), READ);
                EXPECT_EQ(image, buffer) << "page " << page;
            }
            reader.read(40 * P, STATES + 1, P, buffer.data(), READ);
            EXPECT_EQ(pattern(40), buffer);
        }

        // A block of the DRAM change log that does not verify, with no writer at work: the
        // reader fails at once and names the stream, instead of waiting for a writer that
        // is not there and blaming it. The block ends the log one state early, which is
        // also what a crash during the last commit leaves: a writer opens there.
        TEST_F(CraftedDamageTest, ADamagedDRAMChangeLogFailsAtOnceNamingIt)
        {
            // Commits until the log's last record runs into a second block.
            const std::string path = m_dir + "/long.vln";
            BDevStorage::create(path, P, DRAM_HINT, std::nullopt);
            std::uint32_t state = 0;
            {
                BDevStorage writer(path, AccessType::read_write, LockFlags(true), 512);
                const std::uint64_t first = writer.getConfig().streamStart(1);
                auto linked = [&] {
                    std::ifstream in(path, std::ios::binary);
                    in.seekg(static_cast<std::streamoff>(first + B - 16));
                    std::uint64_t link = 0;
                    in.read(reinterpret_cast<char *>(&link), sizeof(link));
                    return link != 0;
                };
                do {
                    ++state;
                    writer.write(1 * P, state, P, pattern(state).data());
                    ASSERT_TRUE(writer.flush());
                } while (!linked() && state < 1000);
                writer.close();
            }
            Bytes file = readAll(path);
            const auto blocks = chain(Layout::of(file), file, 1);
            ASSERT_EQ(2u, blocks.size());
            // In the bytes of the record that runs on into it (a flip past the last record
            // is mended: torn-block recovery takes the block as it was before).
            file[blocks[1]] ^= 4;
            writeAll(path, file);
            const auto failure = ioFailureOf([&] { BDevStorage reader(path, AccessType::read_only); });
            ASSERT_TRUE(failure) << "opened";
            EXPECT_NE(std::string::npos, failure->getMessage().find("damaged DRAM change log")) << failure->getMessage();
            BDevStorage writer(path, AccessType::read_write, LockFlags(true), 512);
            EXPECT_EQ(state - 1, writer.getMaxStateNum());
        }

        // What tells a reader to read again rather than report damage: another process
        // holding the writer's lock, or a file that changed lately; nothing else.
        TEST_F(CraftedDamageTest, ReadersWaitOnlyForAWriterAtWork)
        {
            test::leaveAtRest(m_path);
            EXPECT_FALSE(WriterActivity(m_path).waitForChange()) << "a file at rest";

            // A write between two looks (the file grows).
            {
                WriterActivity activity(m_path);
                CFile file(m_path, AccessType::read_write);
                const Bytes block(B, 0);
                file.write(file.size(), B, block.data());
                file.flush();
                EXPECT_TRUE(activity.waitForChange()) << "a file that changed";
            }

            // The writer's lock, a record lock over the whole lock file, held by a child.
            test::leaveAtRest(m_path);
            const std::string lock_path = m_path + ".lock";
            int ready[2];
            ASSERT_EQ(0, pipe(ready));
            const pid_t child = fork();
            ASSERT_NE(-1, child);
            if (child == 0) {
                const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
                struct flock lock {};
                lock.l_type = F_WRLCK;
                lock.l_whence = SEEK_SET;
                const bool locked = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0;
                const char word = locked ? 'L' : 'x';
                (void)!::write(ready[1], &word, 1);
                ::pause();
                _exit(0);
            }
            ::close(ready[1]);
            char word = 0;
            ASSERT_EQ(1, ::read(ready[0], &word, 1));
            ::close(ready[0]);
            EXPECT_EQ('L', word);
            EXPECT_TRUE(WriterActivity::lockHeldElsewhere(m_path));
            EXPECT_TRUE(WriterActivity(m_path).waitForChange()) << "a writer holds the lock";
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            EXPECT_FALSE(WriterActivity::lockHeldElsewhere(m_path));
            EXPECT_FALSE(WriterActivity(m_path).waitForChange()) << "the writer is gone";
        }

        INSTANTIATE_TEST_SUITE_P(Steps, DamagedFilesTest,
                                 ::testing::Values(std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{4 * B}),
                                 [](const auto &info) { return info.param ? "FourBlockSteps" : "OneBlockSteps"; });

    }
}
