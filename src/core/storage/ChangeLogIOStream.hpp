// A change log: a checksummed block stream whose chunks are change-log records, one
// per committed state (o_change_log, core/storage/ChangeLog.hpp).
//
// Contract:
// - Every record read is validated before it is handed out: a malformed or truncated
//   record raises IOException "Data decoding error: corrupt data detected" (a record
//   that does not fill its chunk exactly, "ChangeLogIOStream: damaged change log") and leaves
//   the last change log as it was (the stream has moved past the chunk; the caller
//   decides what survives, a reader restores its positions).
// - The last change log points into the stream's own buffer and stays valid until the
//   next read or append.
// - Readers in other processes see a record only once every block holding it verifies.
// - Not thread-safe: driven under its storage's lock.
#pragma once

#include "core/storage/BlockIOStream.hpp"
#include "core/storage/ChangeLog.hpp"

#include <cstdint>
#include <type_traits>
#include <vector>

namespace vln
{

    template <typename RecordT> class ChangeLogIOStream : public BlockIOStream
    {
    public:
        using record_type = RecordT;
        using header_type = typename RecordT::header_type;

        ChangeLogIOStream(CFile &file, std::uint64_t begin, std::uint32_t block_size, TailFunction tail_function = {},
                          AccessType access_type = AccessType::read_write);
        ChangeLogIOStream(ChangeLogIOStream &&other) noexcept;

        // Reads the next record into the stream's own buffer; its length, or 0 at the end.
        std::uint32_t readChunk() override;
        // Reads the next record into `buffer` (and a copy into the own buffer).
        std::uint32_t readChunk(std::vector<char> &buffer, std::uint64_t expected_size = 0,
                                std::uint64_t *address = nullptr) override;

        // The next record, or null at the end of the stream.
        const RecordT *readChangeLog();
        // The record read or written last, or null.
        const RecordT *getLastChangeLog() const { return m_last; }

        // Writes the data as one record of the state and makes it the last change log.
        const RecordT &appendChangeLog(const ChangeLogData &data, std::uint32_t state_num)
            requires std::is_same_v<header_type, o_dram_changelog_header>;
        const RecordT &appendChangeLog(const ChangeLogData &data, std::uint32_t state_num,
                                       std::uint64_t end_storage_page)
            requires std::is_same_v<header_type, o_dp_changelog_header>;

        // Collects copies of records and writes them, in order, at flush().
        class Writer
        {
        public:
            explicit Writer(ChangeLogIOStream &stream);

            void append(const RecordT &record);
            // Writes every pending record as one chunk each; a failure keeps the ones not
            // yet written pending.
            void flush();
            std::size_t pending() const { return m_pending.size(); }

        private:
            ChangeLogIOStream &m_stream;
            std::vector<std::vector<char>> m_pending;
        };

    private:
        const RecordT *m_last = nullptr;
        std::vector<char> m_buffer;
        // Where a record is read before it is validated, so that a bad one never
        // replaces the last change log.
        std::vector<char> m_staging;

        const RecordT &writeRecord();
    };

    extern template class ChangeLogIOStream<o_dram_change_log>;
    extern template class ChangeLogIOStream<o_dp_change_log>;

    using DRAM_ChangeLogStream = ChangeLogIOStream<o_dram_change_log>;
    using DP_ChangeLogStream = ChangeLogIOStream<o_dp_change_log>;

}
