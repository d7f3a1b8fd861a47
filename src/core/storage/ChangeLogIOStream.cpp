/*
 * Reads and appends change-log records over a block stream, one record per chunk. A read lands in
 * a staging buffer, is validated and checked against its chunk length, and only then is swapped
 * into the stream's own buffer, which m_last points into. An append builds the record in that
 * buffer and writes it as a new chunk. Writer keeps byte copies of records and replays them in
 * order through writeRecord, keeping the unwritten ones pending when one fails.
 */
#include "core/storage/ChangeLogIOStream.hpp"

#include "core/utils/Exceptions.hpp"

#include <utility>

namespace vln
{

    template <typename RecordT>
    ChangeLogIOStream<RecordT>::ChangeLogIOStream(CFile &file, std::uint64_t begin, std::uint32_t block_size,
                                                  TailFunction tail_function, AccessType access_type)
        : BlockIOStream(file, begin, block_size, std::move(tail_function), access_type, true)
    {
    }

    // A moved vector hands over its storage, so the copied m_last still points at the record, now
    // in this object's m_buffer.
    template <typename RecordT>
    ChangeLogIOStream<RecordT>::ChangeLogIOStream(ChangeLogIOStream &&other) noexcept
        : BlockIOStream(std::move(other))
        , m_last(other.m_last)
        , m_buffer(std::move(other.m_buffer))
        , m_staging(std::move(other.m_staging))
    {
        // The pointer still points into the moved buffer's storage.
        other.m_last = nullptr;
    }

    template <typename RecordT> std::uint32_t ChangeLogIOStream<RecordT>::readChunk()
    {
        // Reading into m_staging rather than m_buffer means a record that fails its checks never
        // overwrites the one m_last points at.
        std::uint32_t length = readChunk(m_staging, 0, nullptr);
        return length;
    }

    template <typename RecordT>
    std::uint32_t ChangeLogIOStream<RecordT>::readChunk(std::vector<char> &buffer, std::uint64_t expected_size,
                                                        std::uint64_t *address)
    {
        std::uint32_t length = BlockIOStream::readChunk(buffer, expected_size, address);
        // Zero marks the end of the stream; m_last is left as it was.
        if (length == 0) {
            return 0;
        }
        // Throws before any buffer is touched, so a bad record leaves the last change log
        // unchanged.
        RecordT::validate(reinterpret_cast<const std::byte *>(buffer.data()), length);
        // Every record is written as a chunk of exactly its size: bytes after it mean a
        // length that was damaged, which would also misplace everything read after it.
        if (reinterpret_cast<const RecordT *>(buffer.data())->sizeOf() != length) {
            THROWF(IOException) << "ChangeLogIOStream: damaged change log at " << getFirstBlockAddress()
                                << ": a record of " << reinterpret_cast<const RecordT *>(buffer.data())->sizeOf()
                                << " bytes in a chunk of " << length;
        }
        // Swapping hands the checked record to m_buffer without a copy, and the old buffer becomes
        // the staging area for the next read. A caller's buffer is copied up to the chunk length
        // instead, so the caller keeps its own.
        if (&buffer == &m_staging) {
            std::swap(m_staging, m_buffer);
        } else {
            m_buffer.assign(buffer.begin(), buffer.begin() + length);
        }
        m_last = reinterpret_cast<const RecordT *>(m_buffer.data());
        return length;
    }

    template <typename RecordT> const RecordT *ChangeLogIOStream<RecordT>::readChangeLog()
    {
        return readChunk() ? m_last : nullptr;
    }

    template <typename RecordT> const RecordT &ChangeLogIOStream<RecordT>::writeRecord()
    {
        // m_buffer holds exactly one record, sized by measure() or copied as sizeOf() bytes, so
        // its size is the chunk length.
        auto size = static_cast<std::uint32_t>(m_buffer.size());
        addChunk(size);
        appendToChunk(m_buffer.data(), size);
        m_last = reinterpret_cast<const RecordT *>(m_buffer.data());
        return *m_last;
    }

    template <typename RecordT>
    const RecordT &ChangeLogIOStream<RecordT>::appendChangeLog(const ChangeLogData &data, std::uint32_t state_num)
        requires std::is_same_v<header_type, o_dram_changelog_header>
    {
        header_type header;
        header.m_state_num = state_num;
        m_last = nullptr;
        m_buffer.resize(RecordT::measure(data));
        RecordT::build(reinterpret_cast<std::byte *>(m_buffer.data()), header, data);
        return writeRecord();
    }

    template <typename RecordT>
    const RecordT &ChangeLogIOStream<RecordT>::appendChangeLog(const ChangeLogData &data, std::uint32_t state_num,
                                                               std::uint64_t end_storage_page)
        requires std::is_same_v<header_type, o_dp_changelog_header>
    {
        header_type header;
        header.m_state_num = state_num;
        header.m_end_storage_page = end_storage_page;
        m_last = nullptr;
        m_buffer.resize(RecordT::measure(data));
        RecordT::build(reinterpret_cast<std::byte *>(m_buffer.data()), header, data);
        return writeRecord();
    }

    template <typename RecordT>
    ChangeLogIOStream<RecordT>::Writer::Writer(ChangeLogIOStream &stream)
        : m_stream(stream)
    {
    }

    template <typename RecordT> void ChangeLogIOStream<RecordT>::Writer::append(const RecordT &record)
    {
        auto *bytes = reinterpret_cast<const char *>(&record);
        // Copies exactly the record's bytes, so the record need not outlive the writer.
        m_pending.emplace_back(bytes, bytes + record.sizeOf());
    }

    template <typename RecordT> void ChangeLogIOStream<RecordT>::Writer::flush()
    {
        std::size_t written = 0;
        try {
            for (; written < m_pending.size(); ++written) {
                // Cleared before m_buffer is replaced, for the same reason as in appendChangeLog.
                m_stream.m_last = nullptr;
                m_stream.m_buffer = m_pending[written];
                m_stream.writeRecord();
            }
        } catch (...) {
            // Drops only the records that were written, so a later flush() starts again with the
            // one that failed.
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(written));
            throw;
        }
        m_pending.clear();
    }

    // Explicit instantiations for the two record types, matching the extern declarations in the
    // header.
    template class ChangeLogIOStream<o_dram_change_log>;
    template class ChangeLogIOStream<o_dp_change_log>;

}
