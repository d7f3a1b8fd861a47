// Prefix: the versioned, paged address space of one data file, as the layers
// above see it.
//
// Contract:
// - mapRange hands out a MappedRange whose bytes stay alive and keep their state
//   number for as long as the range (or a copy) is held. Writes become part of the
//   next commit only once marked dirty through the range.
// - A range touching three or more pages starts on a page boundary; one crossing a
//   single boundary may start anywhere (implementations may be stricter).
// - State numbers are u32; getStateNum(false) is the working state, (true) the
//   last committed one.
// - The base class supplies the optional operations: no refresh, no atomic
//   sections (they throw InternalException), nothing to clear, no statistics.
// - No lock of its own: callers serialise the operations on one prefix, except
//   what an implementation guards internally (the file-backed page cache).
// - Always owned by a shared pointer (getSnapshot may hand out shared_from_this).
#pragma once

#include "core/memory/AccessOptions.hpp"
#include "core/memory/MappedRange.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vln
{

    class BaseStorage;
    class ProcessTimer;

    class Prefix : public std::enable_shared_from_this<Prefix>
    {
    public:
        using StatsCallback = std::function<void(const std::string &name, std::uint64_t value)>;

        explicit Prefix(std::string name);
        Prefix(const Prefix &) = delete;
        Prefix &operator=(const Prefix &) = delete;
        virtual ~Prefix();

        const std::string &getName() const { return m_name; }

        virtual MappedRange mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access) = 0;
        virtual std::uint64_t getPageSize() const = 0;
        virtual std::uint32_t getStateNum(bool finalized) const = 0;
        // Makes all dirty pages durable as one state; returns the working state
        // afterwards, one higher exactly when something was written.
        virtual std::uint32_t commit(ProcessTimer *parent_timer = nullptr) = 0;
        // Closes the storage; does not commit.
        virtual void close(ProcessTimer *parent_timer = nullptr) = 0;
        virtual std::uint64_t getLastUpdated() const = 0;

        // True when another process committed states not applied here yet.
        virtual bool refresh();
        // Applies them; non-zero when the prefix moved to a newer state.
        virtual std::uint64_t completeRefresh();
        virtual std::uint64_t refreshAndComplete();

        virtual AccessType getAccessType() const = 0;
        virtual BaseStorage &getStorage() = 0;
        // A read-only view at a committed state; the last committed one when absent.
        virtual std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t> state_num = std::nullopt) = 0;
        // Footprint of the dirty page locks held in the cache.
        virtual std::uint64_t getDirtySize() const = 0;

        virtual void beginAtomic();
        virtual void endAtomic();
        virtual void cancelAtomic();

        // Drops cache entries whose locks are gone and that are not newer than the working state.
        virtual void clearExpired();
        // Writes dirty page locks in full, oldest first, until `limit` footprint is written.
        virtual std::uint64_t flushDirty(std::uint64_t limit) = 0;
        virtual void getStats(StatsCallback callback) const;

    private:
        std::string m_name;
    };

}
