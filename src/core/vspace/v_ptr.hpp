// v_ptr<T, SLOT>: a persistent handle typed by its record layout T (an o_ record).
//
// Contract (beyond vtypeless's):
// - The mapped size of a record is sizeof(T), unless T declares
//   `static constexpr bool variable_size = true`; then it is the allocator's size
//   of the allocation, asked once per handle.
// - SLOT is the allocator slot new records of this type are allocated from.
#pragma once

#include "core/vspace/vtypeless.hpp"

#include <cstddef>
#include <cstdint>

namespace vln
{

    template <typename T>
    concept VariableSizeRecord = requires {
        requires T::variable_size;
    };

    template <typename T, std::uint32_t SLOT = 0> class v_ptr : public vtypeless
    {
    public:
        using record_type = T;
        static constexpr std::uint32_t slot_num = SLOT;

        using vtypeless::vtypeless;

        // 0 for records whose size is their allocation's.
        static constexpr std::size_t fixedSize()
        {
            if constexpr (VariableSizeRecord<T>) {
                return 0;
            } else {
                return sizeof(T);
            }
        }

        const T *getData() const { return static_cast<const T *>(fetchMapped(fixedSize())); }
        const T &fetch() const { return *getData(); }
        const T *operator->() const { return getData(); }
        const T &operator*() const { return *getData(); }
        T &modify() { return *static_cast<T *>(modifyMapped(fixedSize())); }
    };

}
