/*
 * Writes and reads checkpoint records that store, for every managed block stream, its block
 * address and logical offset at a given state. checkAndAppend compares the managed streams'
 * offsets against the last checkpoint and writes a record once their growth passes the step size.
 * readMetaLog reads records into m_staging, validates them, then swaps them into m_buffer, where
 * m_last points. setTailAll, readCheckpoints and findMetaLog all use this reading path in their
 * own ways, and findMetaLog saves and restores the stream position around its scan.
 */
#include "core/storage/MetaIOStream.hpp"

#include "core/memory/config.hpp"
#include "core/utils/Exceptions.hpp"

#include <cstring>
#include <utility>

namespace vln
{

    StreamPos o_meta_log::item(std::size_t index) const
    {
        StreamPos pos;
        // Copied out because items sit at unaligned offsets; the caller keeps index below m_count,
        // which validate checks is backed by bytes.
        std::memcpy(&pos, reinterpret_cast<const std::byte *>(this) + sizeof(o_meta_log) + index * sizeof(StreamPos),
                    sizeof(pos));
        return pos;
    }

    const o_meta_log &o_meta_log::validate(const std::byte *at, std::size_t size)
    {
        safe_buf_t buf(Settings::decodeErrorHandler(), at, at + size);
        // Skips the zero field and the state number.
        buf.skip(6);
        auto list_size = buf.read<std::uint32_t>();
        auto count = buf.read<std::uint32_t>();
        // For three items the list size must be 56, giving a record of 6 + 56 = 62 bytes, which
        // equals measure(3).
        if (list_size != 8 + 16ull * count) {
            Settings::decodeErrorHandler()();
        }
        // The 16ull widening keeps a huge count from wrapping before the bounds check.
        buf.require(16ull * count);
        return *reinterpret_cast<const o_meta_log *>(at);
    }

    // Offsets start at zero, so the first check measures each stream's whole length.
    MetaIOStream::MetaIOStream(CFile &file, std::vector<BlockIOStream *> managed_streams, std::uint64_t begin,
                               std::uint32_t block_size, TailFunction tail_function, AccessType access_type,
                               bool checksums, std::uint64_t step_size)
        : BlockIOStream(file, begin, block_size, std::move(tail_function), access_type, checksums)
        , m_managed(std::move(managed_streams))
        , m_last_offsets(m_managed.size(), 0)
        , m_step_size(step_size)
    {
    }

    bool MetaIOStream::checkAndAppend(std::uint32_t state_num)
    {
        std::uint64_t growth = 0;
        bool due = false;
        // Summing stops as soon as the total passes the step, since that already decides the call.
        for (std::size_t i = 0; i < m_managed.size() && !due; ++i) {
            std::uint64_t offset = m_managed[i]->getStreamOffset();
            // A stream that did not grow is skipped, which also keeps the unsigned subtraction
            // from wrapping.
            if (offset > m_last_offsets[i]) {
                growth += offset - m_last_offsets[i];
            }
            // Strictly greater: growth of exactly the step size writes nothing yet.
            due = growth > m_step_size;
        }
        if (!due) {
            return false;
        }
        // Cleared first because the assign below may move the buffer m_last points into.
        m_last = nullptr;
        m_buffer.assign(o_meta_log::measure(m_managed.size()), 0);
        char *at = m_buffer.data();
        auto put = [&at](const auto &value) {
            std::memcpy(at, &value, sizeof(value));
            at += sizeof(value);
        };
        put(std::uint16_t(0));
        put(state_num);
        put(static_cast<std::uint32_t>(8 + 16 * m_managed.size()));
        put(static_cast<std::uint32_t>(m_managed.size()));
        std::vector<std::uint64_t> offsets;
        for (auto *stream : m_managed) {
            StreamPos pos = stream->getStreamPos();
            put(pos);
            offsets.push_back(pos.m_stream_pos);
        }
        auto size = static_cast<std::uint32_t>(m_buffer.size());
        // If adding the chunk throws, the baseline offsets stay as they were and m_last stays
        // null, so the next call tries again.
        addChunk(size);
        appendToChunk(m_buffer.data(), size);
        // Only once the record is in the stream does it count as the last checkpoint.
        m_last_offsets = std::move(offsets);
        m_last = reinterpret_cast<const o_meta_log *>(m_buffer.data());
        return true;
    }

    const o_meta_log *MetaIOStream::readMetaLog()
    {
        // Read into m_staging so a record that fails validation leaves m_buffer and m_last as they
        // were.
        std::uint32_t length = BlockIOStream::readChunk(m_staging, 0, nullptr);
        if (length == 0) {
            return nullptr;
        }
        o_meta_log::validate(reinterpret_cast<const std::byte *>(m_staging.data()), length);
        // After the swap m_staging holds the previous record's storage, which the next read
        // reuses.
        std::swap(m_staging, m_buffer);
        m_last = reinterpret_cast<const o_meta_log *>(m_buffer.data());
        return m_last;
    }

    void MetaIOStream::setTailAll()
    {
        // Each read replaces m_last, so the last record that decodes is the one used below; a
        // record that fails to decode throws from here.
        while (readMetaLog()) {
        }
        if (m_last && m_last->m_count < m_managed.size()) {
            THROWF(IOException) << "MetaIOStream::setTailAll error: not enough meta items";
        }
        for (std::size_t i = 0; i < m_managed.size(); ++i) {
            auto *stream = m_managed[i];
            // Without any checkpoint, each stream is read on from wherever it stands.
            if (m_last) {
                StreamPos pos = m_last->item(i);
                stream->setStreamPos(pos.m_address, pos.m_stream_pos);
            }
            while (stream->readChunk() != 0) {
            }
        }
    }

    std::vector<MetaIOStream::Checkpoint> MetaIOStream::readCheckpoints()
    {
        std::vector<Checkpoint> result;
        for (;;) {
            // Saved so that a record that fails to decode leaves the stream just before it.
            const StreamPos before = getStreamPos();
            const o_meta_log *record = nullptr;
            try {
                record = readMetaLog();
            } catch (const IOException &) {
                setStreamPos(before.m_address, before.m_stream_pos);
                break;
            }
            if (!record) {
                break;
            }
            Checkpoint checkpoint{record->stateNum(), {}, {}};
            for (std::size_t i = 0; i < record->count(); ++i) {
                // Copied out because the next read swaps the buffer the record lies in.
                checkpoint.m_items.push_back(record->item(i));
            }
            checkpoint.m_end = getStreamPos();
            result.push_back(std::move(checkpoint));
        }
        return result;
    }

    const o_meta_log *MetaIOStream::findMetaLog(std::uint32_t state_num, std::vector<char> &out)
    {
        State saved;
        // The scan rewinds and reads from the start, so the position is restored on every exit.
        saveState(saved);
        bool found = false;
        try {
            rewind();
            // A local buffer leaves m_buffer and m_last untouched.
            std::vector<char> buffer;
            while (std::uint32_t length = BlockIOStream::readChunk(buffer, 0, nullptr)) {
                const o_meta_log *decoded = nullptr;
                try {
                    decoded = &o_meta_log::validate(reinterpret_cast<const std::byte *>(buffer.data()), length);
                } catch (const IOException &) {
                    // A torn last record: the checkpoints before it still serve.
                    break;
                }
                const o_meta_log &record = *decoded;
                // The scan takes records as ascending in state, so the first one above the state
                // ends it.
                if (record.m_state_num > state_num) {
                    break;
                }
                // Only the record's own bytes are copied, so `out` holds exactly one checkpoint.
                out.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(record.sizeOf()));
                found = true;
                if (record.m_state_num == state_num) {
                    break;
                }
            }
        } catch (...) {
            try {
                restoreState(saved);
            } catch (...) {
                // The original failure is the one worth reporting.
            }
            throw;
        }
        restoreState(saved);
        return found ? reinterpret_cast<const o_meta_log *>(out.data()) : nullptr;
    }

}
