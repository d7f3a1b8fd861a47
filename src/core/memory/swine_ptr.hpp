// swine_ptr: the shared pointer through which the workspace, its views and the
// objects above hold a Fixture, with weak_swine_ptr for holders that must notice
// when their prefix has been closed.
//
// Both counters sit directly in front of the object in the one block that holds
// it, so a strong or weak reference is a single pointer to the object:
//
//   offset  width  field
//        0      8  strong count (atomic): strong references
//        8      8  weak count (atomic): weak references, plus one held jointly by
//                  all strong references until the object has been destroyed
//       16      -  the object
//
// The last strong reference destroys the object; the block is freed when the
// weak count reaches 0, so a destructor may release the last weak references to
// its own object. A weak reference becomes strong only through safe_lock_weak,
// which never revives an object whose last strong reference is going, and fails
// with InputException "Object no longer available" once it is gone.
//
// References may be copied, released and locked from any thread; the object
// itself is not guarded.
#pragma once

#include "core/utils/Exceptions.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace vln
{

    template <typename T, typename CounterT = std::uint64_t> class weak_swine_ptr;

    namespace detail
    {
        template <typename CounterT> struct swine_counters
        {
            std::atomic<CounterT> strong;
            std::atomic<CounterT> weak;
        };
    }

    template <typename T, typename CounterT = std::uint64_t> class swine_ptr
    {
    public:
        using element_type = T;

        swine_ptr() noexcept = default;
        swine_ptr(std::nullptr_t) noexcept {}
        swine_ptr(const swine_ptr &other) noexcept : m_object(other.m_object)
        {
            if (m_object) {
                counters(m_object)->strong.fetch_add(1, std::memory_order_relaxed);
            }
        }
        swine_ptr(swine_ptr &&other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
        ~swine_ptr() { release(); }

        swine_ptr &operator=(swine_ptr other) noexcept
        {
            std::swap(m_object, other.m_object);
            return *this;
        }

        // Allocates the block and constructs the object in it; the result is its only reference.
        template <typename... Args> static swine_ptr make(Args &&...args)
        {
            void *block = ::operator new(BLOCK_HEADER + sizeof(T), std::align_val_t{BLOCK_HEADER});
            auto *c = ::new (block) detail::swine_counters<CounterT>{{0}, {0}};
            T *object;
            try {
                object = ::new (static_cast<std::byte *>(block) + BLOCK_HEADER) T(std::forward<Args>(args)...);
            } catch (...) {
                ::operator delete(block, std::align_val_t{BLOCK_HEADER});
                throw;
            }
            c->strong.store(1, std::memory_order_relaxed);
            c->weak.store(1, std::memory_order_relaxed);
            return swine_ptr(object);
        }

        // A strong reference to the object of `weak`, which must still be alive.
        static swine_ptr safe_lock_weak(const weak_swine_ptr<T, CounterT> &weak)
        {
            swine_ptr strong = try_lock_weak(weak);
            if (!strong) {
                THROWF(InputException) << "Object no longer available";
            }
            return strong;
        }

        // One more strong reference to an object made by `make` that the caller
        // knows to be alive (it holds a reference itself, or runs in the object).
        static swine_ptr share(T *object) noexcept
        {
            if (object) {
                counters(object)->strong.fetch_add(1, std::memory_order_relaxed);
            }
            return swine_ptr(object);
        }

        // A strong reference to the object of `weak`, or null once it is gone.
        static swine_ptr try_lock_weak(const weak_swine_ptr<T, CounterT> &weak) noexcept
        {
            T *object = weak.m_object;
            if (object) {
                auto &strong = counters(object)->strong;
                CounterT seen = strong.load(std::memory_order_relaxed);
                // Raise the count only from a live value: 0 means the last strong
                // reference is already destroying the object.
                while (seen != 0) {
                    if (strong.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                                     std::memory_order_relaxed)) {
                        return swine_ptr(object);
                    }
                }
            }
            return swine_ptr();
        }

        void reset() noexcept
        {
            release();
            m_object = nullptr;
        }

        T *get() const noexcept { return m_object; }
        T &operator*() const noexcept { return *m_object; }
        T *operator->() const noexcept { return m_object; }
        explicit operator bool() const noexcept { return m_object != nullptr; }

        // Strong references to the object, 0 for a null reference. A hint only
        // while other threads hold references.
        CounterT use_count() const noexcept
        {
            return m_object ? counters(m_object)->strong.load(std::memory_order_relaxed) : 0;
        }

        friend bool operator==(const swine_ptr &a, const swine_ptr &b) noexcept { return a.m_object == b.m_object; }
        friend bool operator==(const swine_ptr &a, std::nullptr_t) noexcept { return a.m_object == nullptr; }

    private:
        friend class weak_swine_ptr<T, CounterT>;
        static constexpr std::size_t BLOCK_HEADER = sizeof(detail::swine_counters<CounterT>);
        static_assert(BLOCK_HEADER == 16, "two 8-byte counters in front of the object");
        static_assert(alignof(T) <= BLOCK_HEADER, "the object sits 16 bytes into its block");

        T *m_object = nullptr;

        // Takes over one strong count already added for `object`.
        explicit swine_ptr(T *object) noexcept : m_object(object) {}

        static detail::swine_counters<CounterT> *counters(T *object) noexcept
        {
            return reinterpret_cast<detail::swine_counters<CounterT> *>(reinterpret_cast<std::byte *>(object) -
                                                                        BLOCK_HEADER);
        }

        static void releaseWeak(T *object) noexcept
        {
            auto *c = counters(object);
            // The counters are trivially destructible atomics: freeing the block ends them.
            if (c->weak.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                ::operator delete(static_cast<void *>(c), std::align_val_t{BLOCK_HEADER});
            }
        }

        void release() noexcept
        {
            if (!m_object) {
                return;
            }
            if (counters(m_object)->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                // The strong references' joint weak count keeps the block alive
                // through the destructor, whatever weak references it releases.
                m_object->~T();
                releaseWeak(m_object);
            }
            m_object = nullptr;
        }
    };

    template <typename T, typename CounterT> class weak_swine_ptr
    {
    public:
        weak_swine_ptr() noexcept = default;
        weak_swine_ptr(std::nullptr_t) noexcept {}
        weak_swine_ptr(const swine_ptr<T, CounterT> &strong) noexcept : m_object(strong.m_object) { acquire(); }
        weak_swine_ptr(const weak_swine_ptr &other) noexcept : m_object(other.m_object) { acquire(); }
        weak_swine_ptr(weak_swine_ptr &&other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
        ~weak_swine_ptr() { reset(); }

        weak_swine_ptr &operator=(weak_swine_ptr other) noexcept
        {
            std::swap(m_object, other.m_object);
            return *this;
        }

        void reset() noexcept
        {
            if (m_object) {
                swine_ptr<T, CounterT>::releaseWeak(std::exchange(m_object, nullptr));
            }
        }

        // True once no strong reference is left (or for a null reference). Only a
        // hint: safe_lock_weak is the way to use the object.
        bool expired() const noexcept
        {
            return !m_object ||
                   swine_ptr<T, CounterT>::counters(m_object)->strong.load(std::memory_order_acquire) == 0;
        }

        bool operator==(const weak_swine_ptr &other) const noexcept { return m_object == other.m_object; }

    private:
        friend class swine_ptr<T, CounterT>;
        T *m_object = nullptr;

        void acquire() noexcept
        {
            if (m_object) {
                swine_ptr<T, CounterT>::counters(m_object)->weak.fetch_add(1, std::memory_order_relaxed);
            }
        }
    };

    template <typename T, typename CounterT = std::uint64_t, typename... Args>
    swine_ptr<T, CounterT> make_swine(Args &&...args)
    {
        return swine_ptr<T, CounterT>::make(std::forward<Args>(args)...);
    }

}
