/*
 * Builds change-log lists, lays them out as records in caller memory, checks records read back and
 * walks their values. fromPages sorts the pages and feeds them to addSorted, which grows one open
 * run at a time and moves it to the closed runs when a gap appears; closeRuns seals the last one.
 * measure sizes a record, build writes the header, form, body size, count and items, and validate
 * confirms that same layout within given bounds before anything is laid over the bytes. Iterators
 * expand runs lazily, keeping the current run's value and how many of its values remain.
 */
#include "core/storage/ChangeLog.hpp"

#include "core/memory/config.hpp"
#include "core/utils/Exceptions.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace vln
{

    namespace
    {
        // Items sit at unaligned offsets in the packed record, so values are copied out rather
        // than dereferenced.
        std::uint64_t loadU64(const std::byte *at)
        {
            std::uint64_t value;
            std::memcpy(&value, at, sizeof(value));
            return value;
        }

        // Writes the value's bytes and moves the cursor past them, so build can chain stores field
        // by field.
        template <typename T> void store(std::byte *&at, T value)
        {
            std::memcpy(at, &value, sizeof(value));
            at += sizeof(value);
        }

        [[noreturn]] void corrupt()
        {
            Settings::decodeErrorHandler()();
            // The handler always throws; this only keeps the promise of [[noreturn]].
            THROWF(IOException) << "Data decoding error: corrupt data detected";
            std::abort();
        }
    }

    ChangeLogData::ChangeLogData(std::vector<std::uint64_t> values)
        : m_values(std::move(values))
    {
    }

    ChangeLogData ChangeLogData::fromPages(std::vector<std::uint64_t> pages)
    {
        // Sorting puts repeats side by side, so addSorted keeps each page once: {5,3,4,4,9}
        // becomes {3,4,4,5,9}, giving runs {3,3} and {9,1}.
        std::sort(pages.begin(), pages.end());
        ChangeLogData data;
        for (auto page : pages) {
            data.addSorted(page);
        }
        data.closeRuns();
        return data;
    }

    void ChangeLogData::addSorted(std::uint64_t page)
    {
        if (m_length != 0) {
            std::uint64_t last = m_first + m_length - 1;
            if (page == last) {
                return;
            }
            if (page < last) {
                THROWF(InternalException) << "ChangeLogData: pages must come in ascending order";
            }
            // A run that has reached the u32 limit is closed even if the page follows it, because
            // m_length could not count one more.
            if (page - m_first == m_length && m_length != std::numeric_limits<std::uint32_t>::max()) {
                ++m_length;
                return;
            }
            closeRuns();
        }
        m_first = page;
        m_length = 1;
    }

    void ChangeLogData::closeRuns()
    {
        if (m_length != 0) {
            m_runs.push_back({m_first, m_length});
            m_length = 0;
        }
    }

    std::vector<ChangeLogData::Run> ChangeLogData::runs() const
    {
        auto result = m_runs;
        if (m_length != 0) {
            result.push_back({m_first, m_length});
        }
        return result;
    }

    template <typename HeaderT> std::size_t o_change_log<HeaderT>::measure(const ChangeLogData &data)
    {
        // Header, form byte, body-size field and count. With the 20-byte header, two plain values
        // need 29 + 16 = 45 bytes. Empty data has no runs and falls to the plain branch, giving a
        // 29-byte record with count 0.
        std::size_t size = sizeof(HeaderT) + 1 + 8;
        if (!data.isRunForm()) {
            return size + 8 * data.values().size();
        }
        for (const auto &run : data.runs()) {
            size += 8 + packed_u64::sizeOf(run.m_length);
        }
        return size;
    }

    template <typename HeaderT>
    const o_change_log<HeaderT> &o_change_log<HeaderT>::build(std::byte *at, const HeaderT &header,
                                                              const ChangeLogData &data)
    {
        const std::size_t size = measure(data);
        std::byte *const start = at;
        std::byte *const end = at + size;
        std::memcpy(at, &header, sizeof(HeaderT));
        at += sizeof(HeaderT);
        if (data.isRunForm()) {
            auto runs = data.runs();
            store<std::uint8_t>(at, run_form);
            // The body size covers this field, the count and the items: for the 45-byte plain
            // record, 45 - 20 - 1 = 24 = 4 + 4 + 16.
            store<std::uint32_t>(at, static_cast<std::uint32_t>(size - sizeof(HeaderT) - 1));
            store<std::uint32_t>(at, static_cast<std::uint32_t>(runs.size()));
            for (const auto &run : runs) {
                store<std::uint64_t>(at, run.m_first);
                packed_u64::write(at, run.m_length, end);
            }
        } else {
            store<std::uint8_t>(at, plain_form);
            store<std::uint32_t>(at, static_cast<std::uint32_t>(size - sizeof(HeaderT) - 1));
            store<std::uint32_t>(at, static_cast<std::uint32_t>(data.values().size()));
            for (auto value : data.values()) {
                store<std::uint64_t>(at, value);
            }
        }
        return *reinterpret_cast<const o_change_log *>(start);
    }

    template <typename HeaderT>
    const o_change_log<HeaderT> &o_change_log<HeaderT>::validate(const std::byte *at, std::size_t size)
    {
        // Every read goes through this buffer, bounded by the given size, so a record claiming
        // more bytes than it was given fails here instead of reading past them.
        safe_buf_t buf(Settings::decodeErrorHandler(), at, at + size);
        buf.skip(sizeof(HeaderT));
        auto form = buf.readByte();
        auto body_size = buf.read<std::uint32_t>();
        // A body smaller than 8 bytes cannot hold its own size field and the count.
        if (body_size < 8) {
            corrupt();
        }
        // From here on the body alone: items must end exactly where it does.
        buf.require(body_size - 4);
        safe_buf_t body(Settings::decodeErrorHandler(), buf.position(), buf.position() + (body_size - 4));
        auto count = body.read<std::uint32_t>();
        if (form == plain_form) {
            // The 64-bit multiply keeps a large count from wrapping: count 2 needs exactly 16
            // bytes left.
            if (body.remaining() != 8ull * count) {
                corrupt();
            }
        } else if (form == run_form) {
            // Every run takes 9 bytes at least.
            if (body.remaining() < 9ull * count) {
                corrupt();
            }
            for (std::uint32_t i = 0; i < count; ++i) {
                body.skip(8);
                std::size_t length_size = packed_u64::safeSizeOf(body);
                // A zero length is refused because the iterator decrements the remaining count
                // before testing it, and 0 would wrap to the largest value.
                if (packed_u64::value(body.position()) == 0) {
                    corrupt();
                }
                body.skip(length_size);
            }
            // Trailing bytes are refused so that sizeOf() ends exactly where the last run ends.
            if (body.remaining() != 0) {
                corrupt();
            }
        } else {
            corrupt();
        }
        return *reinterpret_cast<const o_change_log *>(at);
    }

    template <typename HeaderT> void o_change_log<HeaderT>::const_iterator::loadRun()
    {
        // Takes the run's first value, its byte size (8 plus the packed length) and its length as
        // the count of values still to yield.
        m_value = loadU64(m_at);
        m_run_size = 8 + packed_u64::safeSizeOf(m_at + 8);
        m_remaining = packed_u64::value(m_at + 8);
    }

    template <typename HeaderT> std::uint64_t o_change_log<HeaderT>::const_iterator::operator*() const
    {
        return m_runs ? m_value : loadU64(m_at);
    }

    template <typename HeaderT>
    typename o_change_log<HeaderT>::const_iterator &o_change_log<HeaderT>::const_iterator::operator++()
    {
        if (!m_runs) {
            m_at += 8;
        } else if (--m_remaining == 0) {
            m_at += m_run_size;
            if (m_at != m_end) {
                loadRun();
            }
        } else {
            ++m_value;
        }
        return *this;
    }

    template <typename HeaderT>
    bool o_change_log<HeaderT>::const_iterator::operator==(const const_iterator &other) const
    {
        if (m_runs != other.m_runs) {
            return false;
        }
        // For runs, the end is m_at at the record's end with nothing remaining. A finished last
        // run reaches that state, and so does begin() of an empty list.
        return m_runs ? m_at == other.m_at && m_remaining == other.m_remaining : m_at == other.m_at;
    }

    template <typename HeaderT> typename o_change_log<HeaderT>::const_iterator o_change_log<HeaderT>::begin() const
    {
        const_iterator it;
        it.m_runs = isRunForm();
        it.m_end = recordEnd();
        it.m_at = items();
        if (it.m_runs && it.m_at != it.m_end) {
            it.loadRun();
        }
        return it;
    }

    template <typename HeaderT> typename o_change_log<HeaderT>::const_iterator o_change_log<HeaderT>::end() const
    {
        const_iterator it;
        it.m_runs = isRunForm();
        it.m_end = recordEnd();
        // Plain items end after count eight-byte values. Runs have no fixed width, so their end is
        // the record's end.
        it.m_at = isRunForm() ? recordEnd() : items() + 8ull * m_count;
        return it;
    }

    // Explicit instantiations for the two header types, matching the extern declarations in the
    // header.
    template class o_change_log<o_dram_changelog_header>;
    template class o_change_log<o_dp_changelog_header>;

}
