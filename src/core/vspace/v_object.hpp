// v_object<T, SLOT>: the handle that also creates and destroys its record.
//
// Contract (beyond v_ptr's):
// - The new-instance constructor allocates (through the memspace, slot SLOT,
//   realm 0, locality 1 under no_cache), maps the bytes writable without reading
//   them, lists the handle as modified and only then constructs T in place. The
//   allocation size is sizeof(T), or T::measure(args...) when T has one.
// - destroy lets the record release what it owns (T::destroy(Memspace &) when T
//   has it), then frees the address; the handle becomes null.
// - getLink(k) reads the u64 address in word k (bytes 8k..8k+7) of the record and
//   opens it in the same memspace with access 0; a null handle gives a null one.
#pragma once

#include "core/memory/Memspace.hpp"
#include "core/vspace/v_ptr.hpp"

#include <new>
#include <utility>

namespace vln
{

    struct new_instance_t
    {
    };
    inline constexpr new_instance_t new_instance{};

    template <typename T, std::uint32_t SLOT = 0> class v_object : public v_ptr<T, SLOT>
    {
    public:
        using v_ptr<T, SLOT>::v_ptr;

        v_object() = default;

        template <typename... Args>
        v_object(new_instance_t, Memspace &memspace, FlagSet<AccessOptions> access, Args &&...args)
        {
            void *bytes = this->createMapped(memspace, measure(args...), access, false, nullptr, SLOT, 0);
            new (bytes) T(std::forward<Args>(args)...);
        }

        template <typename... Args> static std::size_t measure(const Args &...args)
        {
            if constexpr (requires { T::measure(args...); }) {
                return T::measure(args...);
            } else {
                return sizeof(T);
            }
        }

        // Links of tree nodes: word 0 the parent, 1 the left child, 2 the right child.
        v_object getLink(unsigned word) const
        {
            if (this->isNull() || !this->getMemspacePtr()) {
                return v_object();
            }
            return v_object(this->getMemspace(), this->readLinkWord(word, this->fixedSize()));
        }

        void destroy()
        {
            const T &record = this->fetch();
            if constexpr (requires(const T &r, Memspace &m) { r.destroy(m); }) {
                record.destroy(this->getMemspace());
            }
            this->releaseAndFree();
        }
    };

}
