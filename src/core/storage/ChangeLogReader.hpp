// Walks the records of a change log, keeping a copy of each record read, so that the
// records read so far can be walked again (rewind) without reading the file.
//
// Contract:
// - Pointers handed out stay valid for the reader's lifetime.
// - next() reads a new record from the stream only past the records already kept.
// - Errors of the stream (IOException for a malformed record) pass through; the failed
//   record is not kept.
// - Not thread-safe; the stream must outlive the reader.
#pragma once

#include "core/storage/ChangeLogIOStream.hpp"

#include <cstddef>
#include <deque>
#include <vector>

namespace vln
{

    template <typename RecordT> class ChangeLogReader
    {
    public:
        explicit ChangeLogReader(ChangeLogIOStream<RecordT> &stream)
            : m_stream(stream)
        {
        }

        // The next record, or null at the end of the stream.
        const RecordT *next()
        {
            if (m_cursor < m_records.size()) {
                return recordAt(m_cursor++);
            }
            m_records.emplace_back();
            std::uint32_t length = 0;
            try {
                length = m_stream.readChunk(m_records.back(), 0, nullptr);
            } catch (...) {
                m_records.pop_back();
                throw;
            }
            if (length == 0) {
                m_records.pop_back();
                return nullptr;
            }
            m_records.back().resize(length);
            return recordAt(m_cursor++);
        }

        // Back to the first record kept.
        void rewind() { m_cursor = 0; }

        std::size_t size() const { return m_records.size(); }

    private:
        ChangeLogIOStream<RecordT> &m_stream;
        // A deque keeps the records where they are as it grows.
        std::deque<std::vector<char>> m_records;
        std::size_t m_cursor = 0;

        const RecordT *recordAt(std::size_t index) const
        {
            return reinterpret_cast<const RecordT *>(m_records[index].data());
        }
    };

}
