// MappedRange: what a prefix answers for a mapped byte range: a pointer into
// the cached page data and a shared reference to the lock that owns the data.
//
// Contract: while a MappedRange (or any subrange of it) exists, the bytes it
// points to stay alive and keep their state number. Writes through it become
// visible to the commit only after modify() or modifyRange(). A value type;
// one range is not to be used from two threads without the callers' own
// serialisation.
#pragma once

#include "core/memory/ResourceLock.hpp"

#include <cstddef>
#include <memory>
#include <utility>

namespace vln
{

    class MappedRange
    {
    public:
        MappedRange() = default;
        MappedRange(void *buffer, std::shared_ptr<ResourceLock> lock) : m_buffer(buffer), m_lock(std::move(lock)) {}
        MappedRange(const MappedRange &) = default;
        MappedRange &operator=(const MappedRange &) = default;
        MappedRange(MappedRange &&other) noexcept
            : m_buffer(std::exchange(other.m_buffer, nullptr)), m_lock(std::move(other.m_lock))
        {
        }
        MappedRange &operator=(MappedRange &&other) noexcept
        {
            if (this != &other) {
                m_buffer = std::exchange(other.m_buffer, nullptr);
                m_lock = std::move(other.m_lock);
            }
            return *this;
        }

        // A range starting `offset` bytes further, sharing the same lock.
        MappedRange subrange(std::size_t offset) const
        {
            return MappedRange(static_cast<std::byte *>(m_buffer) + offset, m_lock);
        }

        // Marks the whole lock dirty and returns the buffer for writing.
        void *modify()
        {
            m_lock->setDirty();
            return m_buffer;
        }

        // Marks [ptr, ptr + size) dirty; ptr points into the lock's data.
        void modifyRange(const void *ptr, std::size_t size)
        {
            const std::uint64_t address = m_lock->getAddressOf(ptr);
            m_lock->setDirtyRange(address, address + size);
        }

        void release()
        {
            m_buffer = nullptr;
            m_lock.reset();
        }

        void *getBuffer() const { return m_buffer; }
        const std::shared_ptr<ResourceLock> &getLock() const { return m_lock; }
        bool isEmpty() const { return m_buffer == nullptr; }
        explicit operator bool() const { return m_buffer != nullptr; }

    private:
        void *m_buffer = nullptr;
        std::shared_ptr<ResourceLock> m_lock;
    };

}
