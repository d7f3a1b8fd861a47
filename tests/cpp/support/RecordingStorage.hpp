// RecordingStorage: an in-memory BaseStorage for tests of everything that writes
// pages (page locks, dirty lists, the page cache).
//
// It keeps every full write and every diff write in order, with its state, and
// it keeps page contents per state: a full write stores the image, a diff write
// stores the previous version (the latest before the state, zeros when there is
// none or when the runs begin with the zero-fill pair) with the changed runs
// copied in from the image. A diff that misses a change therefore shows up as a
// wrong page on read-back, as it would with the real storage.
//
// Writes must be whole, page-aligned pages. Failures can be injected: diffs can
// be refused, and the next write can throw IOException. As the file storage
// does, it refuses a diff of a page already written in full in the same state.
// All operations take one mutex, so tests may use it from several threads.
#pragma once

#include "core/storage/BaseStorage.hpp"
#include "core/utils/Exceptions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace vln::test
{

    struct RecordedWrite
    {
        enum class Kind
        {
            full,
            diff
        };
        Kind kind;
        std::uint64_t address;
        std::uint32_t state_num;
        std::uint64_t size;
        std::vector<std::uint8_t> image; // the bytes passed in
        std::vector<std::uint16_t> diffs; // run lengths of a diff write
        std::uint32_t max_diffs = 0;
    };

    class RecordingStorage : public BaseStorage
    {
    public:
        using Page = std::vector<std::uint8_t>;

        explicit RecordingStorage(std::uint32_t page_size = 4096, AccessType access_type = AccessType::read_write)
            : BaseStorage(access_type, 0), m_page_size(page_size)
        {
        }

        // Applies run lengths (changed, unchanged, ...) of `image` onto `page`;
        // the pair 0, 0 zero-fills the rest of the page from where it stands.
        static void applyDiffs(std::uint8_t *page, std::size_t size, const std::uint8_t *image,
                               const std::vector<std::uint16_t> &runs)
        {
            std::size_t pos = 0;
            for (std::size_t i = 0; i < runs.size(); i += 2) {
                std::size_t changed = runs[i];
                if (pos + changed > size) {
                    ADD_FAILURE() << "changed run passes the page end at run " << i;
                    return;
                }
                std::memcpy(page + pos, image + pos, changed);
                pos += changed;
                if (i + 1 == runs.size()) {
                    break;
                }
                std::size_t unchanged = runs[i + 1];
                if (pos + unchanged > size) {
                    ADD_FAILURE() << "unchanged run passes the page end at run " << i + 1;
                    return;
                }
                pos += unchanged;
                if (changed == 0 && unchanged == 0) {
                    std::memset(page + pos, 0, size - pos);
                }
            }
        }

        // --- seeding and control ---

        void putPage(std::uint64_t page_num, std::uint32_t state_num, const Page &bytes)
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            Page page(bytes);
            page.resize(m_page_size);
            m_pages[page_num][state_num] = std::move(page);
            m_max_state = std::max(m_max_state, state_num);
        }

        void refuseDiffs(bool refuse)
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_refuse_diffs = refuse;
        }

        void failNextWrite()
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_fail_next_write = true;
        }

        // --- inspection ---

        std::vector<RecordedWrite> writes() const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            return m_writes;
        }

        std::vector<RecordedWrite> writesAt(std::uint32_t state_num) const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            std::vector<RecordedWrite> result;
            for (const auto &w : m_writes) {
                if (w.state_num == state_num) {
                    result.push_back(w);
                }
            }
            return result;
        }

        std::size_t fullWriteCount() const { return count(RecordedWrite::Kind::full); }
        std::size_t diffWriteCount() const { return count(RecordedWrite::Kind::diff); }

        std::size_t refusedDiffCount() const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            return m_refused_diffs;
        }

        std::size_t readCount() const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            return m_reads;
        }

        void clearRecords()
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_writes.clear();
            m_refused_diffs = 0;
            m_reads = 0;
        }

        // The page as a reader at the state would see it.
        Page pageAt(std::uint64_t page_num, std::uint32_t state_num) const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            const Page *found = findVersion(page_num, state_num);
            return found ? *found : Page(m_page_size, 0);
        }

        // --- BaseStorage ---

        void read(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                  FlagSet<AccessOptions>, int * = nullptr) const override
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            ++m_reads;
            auto *out = static_cast<std::uint8_t *>(buffer);
            std::uint64_t pos = address;
            while (pos < address + size) {
                std::uint64_t page_num = pos / m_page_size;
                std::uint64_t offset = pos % m_page_size;
                std::uint64_t n = std::min<std::uint64_t>(m_page_size - offset, address + size - pos);
                const Page *found = findVersion(page_num, state_num);
                if (found) {
                    std::memcpy(out + (pos - address), found->data() + offset, n);
                } else {
                    std::memset(out + (pos - address), 0, n);
                }
                pos += n;
            }
        }

        void write(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, const void *buffer) override
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            injectFailure();
            checkWholePages(address, size);
            const auto *bytes = static_cast<const std::uint8_t *>(buffer);
            m_writes.push_back({RecordedWrite::Kind::full, address, state_num, size, Page(bytes, bytes + size), {}, 0});
            for (std::uint64_t o = 0; o + m_page_size <= size; o += m_page_size) {
                m_pages[(address + o) / m_page_size][state_num] = Page(bytes + o, bytes + o + m_page_size);
                m_full_at.insert({(address + o) / m_page_size, state_num});
            }
            noteWrite(state_num);
        }

        bool writeDiffs(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, const void *page_image,
                        const std::vector<std::uint16_t> &diffs, std::uint32_t max_diffs) override
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            injectFailure();
            if (m_refuse_diffs) {
                ++m_refused_diffs;
                return false;
            }
            checkWholePages(address, size);
            EXPECT_EQ(m_page_size, size) << "a diff covers exactly one page";
            // Like the file storage: a page written in full in this state is not diffed.
            if (m_full_at.count({address / m_page_size, state_num})) {
                ++m_refused_diffs;
                return false;
            }
            const auto *bytes = static_cast<const std::uint8_t *>(page_image);
            m_writes.push_back(
                {RecordedWrite::Kind::diff, address, state_num, size, Page(bytes, bytes + size), diffs, max_diffs});
            std::uint64_t page_num = address / m_page_size;
            const Page *previous = state_num > 0 ? findVersion(page_num, state_num - 1) : nullptr;
            Page page = previous ? *previous : Page(m_page_size, 0);
            applyDiffs(page.data(), page.size(), bytes, diffs);
            m_pages[page_num][state_num] = std::move(page);
            noteWrite(state_num);
            return true;
        }

        std::uint32_t findMutation(std::uint64_t page_num, std::uint32_t state_num) const override
        {
            std::uint32_t result = 0;
            if (!tryFindMutation(page_num, state_num, result)) {
                THROWF(InputException) << "No mutation of page " << page_num << " at state " << state_num;
            }
            return result;
        }

        bool tryFindMutation(std::uint64_t page_num, std::uint32_t state_num,
                             std::uint32_t &mutation_state) const override
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            auto page = m_pages.find(page_num);
            if (page == m_pages.end()) {
                return false;
            }
            auto it = page->second.upper_bound(state_num);
            if (it == page->second.begin()) {
                return false;
            }
            mutation_state = std::prev(it)->first;
            return true;
        }

        std::uint32_t getPageSize() const override { return m_page_size; }

        std::uint32_t getMaxStateNum() const override
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            return m_max_state;
        }

        bool flush(ProcessTimer * = nullptr) override
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            bool any = m_written_since_flush;
            m_written_since_flush = false;
            return any;
        }

        void close() override {}

    private:
        const std::uint32_t m_page_size;
        mutable std::mutex m_mutex;
        std::map<std::uint64_t, std::map<std::uint32_t, Page>> m_pages;
        std::vector<RecordedWrite> m_writes;
        std::set<std::pair<std::uint64_t, std::uint32_t>> m_full_at;
        std::uint32_t m_max_state = 0;
        bool m_written_since_flush = false;
        bool m_refuse_diffs = false;
        bool m_fail_next_write = false;
        std::size_t m_refused_diffs = 0;
        mutable std::size_t m_reads = 0;

        const Page *findVersion(std::uint64_t page_num, std::uint32_t state_num) const
        {
            auto page = m_pages.find(page_num);
            if (page == m_pages.end()) {
                return nullptr;
            }
            auto it = page->second.upper_bound(state_num);
            if (it == page->second.begin()) {
                return nullptr;
            }
            return &std::prev(it)->second;
        }

        std::size_t count(RecordedWrite::Kind kind) const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            return std::count_if(m_writes.begin(), m_writes.end(), [&](const auto &w) { return w.kind == kind; });
        }

        void checkWholePages(std::uint64_t address, std::uint64_t size) const
        {
            EXPECT_EQ(0u, address % m_page_size) << "write at an address inside a page: " << address;
            EXPECT_EQ(0u, size % m_page_size) << "write of a partial page: " << size;
        }

        void injectFailure()
        {
            if (m_fail_next_write) {
                m_fail_next_write = false;
                THROWF(IOException) << "Injected write failure";
            }
        }

        void noteWrite(std::uint32_t state_num)
        {
            m_max_state = std::max(m_max_state, state_num);
            m_written_since_flush = true;
        }
    };

}
