// VLimitedMatrix<T>: a sparse matrix of optional items addressed by (row,
// column), at most 21 columns per row. Column 0 of every row is stored densely;
// columns 1 to 20 only for rows that use them. A class keeps its fields in one
// (a row per fidelity), a schema its per-member statistics.
//
// Records (little-endian, packed):
//   header o_limited_matrix, 50 bytes
//      0 u16 0
//      2 u64 V0: block vector of column 0, row r at index r (rows = its size)
//     10 u64 row index: sorted vector of {u32 row, u64 f}, one per row owning a run
//     18 u64 V1: block vector of runs; row r's column c (1..20) at V1[f + c - 1]
//     26 u64 number of set items
//     34 u64 0, 42 u64 0
//   items: o_optional_item<T> = T then a u8 set flag (1 set, 0 not set)
// Key: u64, row in the low 32 bits, column in the high 32 bits.
//
// Contract:
// - Items are never unset or erased; rows and runs only grow. The header's
//   count equals the number of set items.
// - get and modifyItem throw InternalException "Index (r,c) not found" for an
//   absent place; modifyItem throws std::runtime_error "o_optional_item: item
//   not set" for a place that exists but holds nothing. set refuses a column
//   above 20 (InternalException) instead of writing into another row's run.
// - The row index record moves when it grows; the header follows it.
// - No locks of its own beyond those of its block vectors; the owner
//   serialises all use.
#pragma once

#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/collections/vector/v_bvector.hpp"
#include "core/memory/Memspace.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/v_object.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace vln
{

#pragma pack(push, 1)
    template <typename T> struct o_optional_item
    {
        T m_item;
        std::uint8_t m_set = 0;
    };

    struct o_limited_matrix
    {
        std::uint16_t m_zero = 0;
        std::uint64_t m_columns0 = 0;
        std::uint64_t m_row_index = 0;
        std::uint64_t m_columns1 = 0;
        std::uint64_t m_count = 0;
        std::uint64_t m_reserved[2] = {};
    };

    struct o_matrix_row
    {
        std::uint32_t m_row = 0;
        std::uint64_t m_first = 0;
    };
#pragma pack(pop)
    static_assert(sizeof(o_limited_matrix) == 50 && sizeof(o_matrix_row) == 12);

    namespace matrix
    {
        struct RowLess
        {
            bool operator()(const o_matrix_row &a, const o_matrix_row &b) const { return a.m_row < b.m_row; }
        };

        inline std::uint64_t key(std::uint32_t row, std::uint32_t column)
        {
            return std::uint64_t(row) | (std::uint64_t(column) << 32);
        }
    }

    template <typename T, std::uint32_t COLUMN_LIMIT = 21> class VLimitedMatrix
    {
        static_assert(std::is_trivially_copyable_v<T> && alignof(T) == 1,
                      "matrix items are stored unaligned: use a packed, trivially copyable record");

    public:
        using Item = o_optional_item<T>;
        using RowIndex = v_sorted_vector<o_matrix_row, std::uint64_t, matrix::RowLess>;
        // Columns 1 .. RUN of a row live in its run.
        static constexpr std::uint32_t RUN = COLUMN_LIMIT - 1;
        static constexpr std::uint32_t ROW_INDEX_CAPACITY = 8;

        struct Entry
        {
            std::uint32_t m_row;
            std::uint32_t m_column;
            T m_item;
        };

        class const_iterator;

        // A new, empty matrix.
        explicit VLimitedMatrix(Memspace &memspace)
        {
            m_header = v_object<o_limited_matrix>(new_instance, memspace, {});
            // A failure part way frees the records already made.
            try {
                m_columns0.initNewPlain(memspace);
                m_row_index = RowIndex(memspace, ROW_INDEX_CAPACITY, 0);
                m_columns1.initNewPlain(memspace);
            } catch (...) {
                if (!m_row_index.isNull()) {
                    m_row_index.release();
                }
                if (!m_columns0.isNull()) {
                    m_columns0.destroy();
                }
                m_header.destroy();
                throw;
            }
            o_limited_matrix &header = m_header.modify();
            header.m_columns0 = m_columns0.getAddress();
            header.m_row_index = m_row_index.getAddress();
            header.m_columns1 = m_columns1.getAddress();
        }

        // Opens the matrix whose header is at ptr's address.
        explicit VLimitedMatrix(const mptr &ptr) : m_header(ptr)
        {
            const o_limited_matrix &header = *m_header;
            Memspace &memspace = *ptr.m_memspace;
            m_columns0 = v_bvector<Item>(mptr(memspace, header.m_columns0));
            m_row_index = RowIndex(mptr(memspace, header.m_row_index));
            m_columns1 = v_bvector<Item>(mptr(memspace, header.m_columns1));
        }

        AddressType getAddress() const { return m_header.getAddress(); }
        std::uint64_t getRowCount() const { return m_columns0.size(); }
        std::uint64_t getItemCount() const { return m_header->m_count; }
        const o_limited_matrix &getHeader() const { return *m_header; }
        const v_bvector<Item> &getColumn0() const { return m_columns0; }
        const v_bvector<Item> &getColumns1() const { return m_columns1; }
        const RowIndex &getRowIndex() const { return m_row_index; }

        T get(std::uint64_t key) const
        {
            const std::optional<T> item = tryGet(key);
            if (!item) {
                throwNotFound(key);
            }
            return *item;
        }

        std::optional<T> tryGet(std::uint64_t key) const
        {
            const std::optional<std::uint64_t> place = find(key);
            if (!place) {
                return std::nullopt;
            }
            const Item item = (columnOf(key) == 0 ? m_columns0 : m_columns1).getItem(*place);
            if (item.m_set != 1) {
                return std::nullopt;
            }
            return item.m_item;
        }

        T &modifyItem(std::uint64_t key)
        {
            const std::optional<std::uint64_t> place = find(key);
            if (!place) {
                throwNotFound(key);
            }
            auto *item = reinterpret_cast<Item *>((columnOf(key) == 0 ? m_columns0 : m_columns1).modifyItem(*place));
            if (item->m_set != 1) {
                throw std::runtime_error("o_optional_item: item not set");
            }
            return item->m_item;
        }

        void set(std::uint64_t key, const T &value)
        {
            const std::uint32_t row = rowOf(key);
            const std::uint32_t column = columnOf(key);
            if (column >= COLUMN_LIMIT) {
                THROWF(InternalException) << "VLimitedMatrix: column " << column << " above the limit "
                                          << (COLUMN_LIMIT - 1);
            }
            const Item stored{value, 1};
            // Everything that may fail (growing a column vector or the row index)
            // happens before anything names the new places; a failure gives the
            // column vectors back their old sizes, so the matrix reads as before.
            const std::uint64_t rows = getRowCount();
            const std::uint64_t runs = m_columns1.size();
            try {
                if (column == 0) {
                    const bool was_set = row < rows && m_columns0.getItem(row).m_set == 1;
                    m_columns0.setItem(row, stored);
                    if (was_set) {
                        return;
                    }
                } else {
                    if (row >= rows) {
                        // The row must exist before it may own a run.
                        m_columns0.setItem(row, Item{});
                    }
                    if (const o_matrix_row *entry = m_row_index.findExact(o_matrix_row{row, 0})) {
                        const std::uint64_t at = entry->m_first + column - 1;
                        const bool was_set = m_columns1.getItem(at).m_set == 1;
                        m_columns1.setItem(at, stored);
                        if (was_set) {
                            return;
                        }
                    } else {
                        // The run first, then room in the index: only then is the
                        // run entered, which cannot fail.
                        m_columns1.growBy(RUN);
                        m_columns1.setItem(runs + column - 1, stored);
                        if (m_row_index.reserve(m_row_index.size() + 1)) {
                            m_header.modify().m_row_index = m_row_index.getAddress();
                        }
                        m_row_index.insert(o_matrix_row{row, runs});
                    }
                }
            } catch (...) {
                restoreSize(m_columns1, runs);
                restoreSize(m_columns0, rows);
                throw;
            }
            ++m_header.modify().m_count;
        }

        const_iterator begin() const { return const_iterator(*this, false); }
        const_iterator end() const { return const_iterator(*this, true); }

        void commit()
        {
            m_columns0.commit();
            m_row_index.detach();
            m_columns1.commit();
            m_header.detach();
        }

        void detach()
        {
            m_columns0.detach();
            m_row_index.detach();
            m_columns1.detach();
            m_header.detach();
        }

        // Set items in row order, column 0 first, then the row's run.
        class const_iterator
        {
        public:
            const_iterator(const VLimitedMatrix &matrix, bool at_end) : m_matrix(&matrix)
            {
                m_row_count = matrix.getRowCount();
                m_row = at_end ? m_row_count : 0;
                m_rows = typename v_bvector<Item>::const_iterator(matrix.m_columns0, m_row);
                skipUnset();
            }

            Entry operator*() const { return Entry{std::uint32_t(m_row), m_column, current().m_item}; }
            const_iterator &operator++()
            {
                step();
                skipUnset();
                return *this;
            }
            bool operator==(const const_iterator &other) const
            {
                return m_row == other.m_row && m_column == other.m_column;
            }

        private:
            const VLimitedMatrix *m_matrix;
            std::uint64_t m_row_count = 0;
            std::uint64_t m_row = 0;
            std::uint32_t m_column = 0;
            std::uint32_t m_entry = 0;
            typename v_bvector<Item>::const_iterator m_rows;
            typename v_bvector<Item>::const_iterator m_run;

            Item current() const { return m_column == 0 ? *m_rows : *m_run; }

            bool rowHasRun() const
            {
                const RowIndex &index = m_matrix->m_row_index;
                return m_entry < index.size() && index.begin()[m_entry].m_row == m_row;
            }

            void nextRow()
            {
                ++m_row;
                ++m_rows;
                m_column = 0;
            }

            void step()
            {
                if (m_column == 0) {
                    if (rowHasRun()) {
                        m_column = 1;
                        m_run = typename v_bvector<Item>::const_iterator(
                            m_matrix->m_columns1, m_matrix->m_row_index.begin()[m_entry].m_first);
                    } else {
                        nextRow();
                    }
                } else if (m_column < RUN) {
                    ++m_column;
                    ++m_run;
                } else {
                    ++m_entry;
                    nextRow();
                }
            }

            void skipUnset()
            {
                while (m_row < m_row_count && current().m_set != 1) {
                    step();
                }
            }
        };

    private:
        v_object<o_limited_matrix> m_header;
        v_bvector<Item> m_columns0;
        RowIndex m_row_index;
        v_bvector<Item> m_columns1;

        static std::uint32_t rowOf(std::uint64_t key) { return std::uint32_t(key); }
        static std::uint32_t columnOf(std::uint64_t key) { return std::uint32_t(key >> 32); }

        // Drops what a failed change appended. Going back frees blocks and needs
        // no allocation, except when a single block must move to a smaller class;
        // should even that fail, the appended slots stay: unset, and named by no
        // run (in V1) or rows without items (in V0).
        static void restoreSize(v_bvector<Item> &vector, std::uint64_t size) noexcept
        {
            try {
                if (vector.size() > size) {
                    vector.shrinkBy(vector.size() - size);
                }
            } catch (...) {
            }
        }

        [[noreturn]] static void throwNotFound(std::uint64_t key)
        {
            THROWF(InternalException) << "Index (" << rowOf(key) << "," << columnOf(key) << ") not found";
            __builtin_unreachable();
        }

        // The vector index of the place of `key` (in V0 for column 0, else in V1).
        std::optional<std::uint64_t> find(std::uint64_t key) const
        {
            const std::uint32_t row = rowOf(key);
            const std::uint32_t column = columnOf(key);
            if (row >= getRowCount() || column >= COLUMN_LIMIT) {
                return std::nullopt;
            }
            if (column == 0) {
                return row;
            }
            const o_matrix_row *entry = m_row_index.findExact(o_matrix_row{row, 0});
            if (!entry) {
                return std::nullopt;
            }
            return entry->m_first + column - 1;
        }
    };

}
