// The meta stream: checkpoints of where other block streams stood, so that a writer's
// open and a state-range fetch read only what follows the last checkpoint instead of
// a whole change log.
//
// Contract:
// - checkAndAppend writes a checkpoint once the managed streams have grown by more
//   than the step size since the last one this object wrote; a checkpoint is written
//   before the change-log record of its state, so its positions point at that record.
// - setTailAll leaves every managed stream at its end with its last chunk read.
// - findMetaLog leaves the meta stream where it was, whatever happens, exceptions
//   included (a failure to restore is then secondary to the one reported).
// - The stream has no checksums: a power loss may leave its last block torn, with a
//   record that does not decode. readCheckpoints and findMetaLog take such a record as
//   the end of the stream; setTailAll raises IOException "Data decoding error: corrupt
//   data detected" for it.
// - The managed streams are not owned and must outlive this object. Not thread-safe.
//
// Record (one per chunk, little-endian, packed):
//   0  u16  0
//   2  u32  state number being committed
//   6  u32  list size in bytes: 8 + 16 n
//   10 u32  n, the number of items
//   14      n items, one per managed stream in order: u64 block address, u64 logical offset
#pragma once

#include "core/storage/BlockIOStream.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vln
{

#pragma pack(push, 1)
    struct o_meta_log
    {
        std::uint16_t m_zero;
        std::uint32_t m_state_num;
        std::uint32_t m_list_size;
        std::uint32_t m_count;

        o_meta_log() = delete;
        o_meta_log(const o_meta_log &) = delete;
        o_meta_log &operator=(const o_meta_log &) = delete;

        // Values, not references: the fields are unaligned.
        std::uint32_t stateNum() const { return m_state_num; }
        std::uint32_t count() const { return m_count; }
        std::uint32_t listSize() const { return m_list_size; }
        std::size_t sizeOf() const { return 6 + static_cast<std::size_t>(m_list_size); }
        StreamPos item(std::size_t index) const;

        static std::size_t measure(std::size_t count) { return 14 + 16 * count; }
        // Checks that a whole record lies within [at, at + size).
        static const o_meta_log &validate(const std::byte *at, std::size_t size);
    };
#pragma pack(pop)
    static_assert(sizeof(o_meta_log) == 14);

    class MetaIOStream : public BlockIOStream
    {
    public:
        static constexpr std::uint64_t DEFAULT_STEP_SIZE = 16u << 20;

        MetaIOStream(CFile &file, std::vector<BlockIOStream *> managed_streams, std::uint64_t begin,
                     std::uint32_t block_size, TailFunction tail_function = {},
                     AccessType access_type = AccessType::read_write, bool checksums = false,
                     std::uint64_t step_size = DEFAULT_STEP_SIZE);

        // Writes a checkpoint of the state when the managed streams grew by more than the
        // step size since the last one; true when it wrote.
        bool checkAndAppend(std::uint32_t state_num);

        // Reads the meta stream to its end and puts every managed stream at its end,
        // starting from the last checkpoint.
        void setTailAll();

        struct Checkpoint
        {
            std::uint32_t m_state_num;
            std::vector<StreamPos> m_items;
            // Where the stream stands just after it.
            StreamPos m_end;
        };

        // Reads the checkpoints from the current position to the end of the stream, or up
        // to the first record that does not decode, before which the stream is then left.
        std::vector<Checkpoint> readCheckpoints();

        // Copies into `out` the last checkpoint at or below the state; null when the first
        // one is above it (or there is none).
        const o_meta_log *findMetaLog(std::uint32_t state_num, std::vector<char> &out);

        // The checkpoint read or written last, or null.
        const o_meta_log *getLastMetaLog() const { return m_last; }
        std::uint64_t getStepSize() const { return m_step_size; }

    private:
        std::vector<BlockIOStream *> m_managed;
        std::vector<std::uint64_t> m_last_offsets;
        std::uint64_t m_step_size;
        std::vector<char> m_buffer;
        std::vector<char> m_staging;
        const o_meta_log *m_last = nullptr;

        // The next checkpoint into the own buffer, or null at the end.
        const o_meta_log *readMetaLog();
    };

}
