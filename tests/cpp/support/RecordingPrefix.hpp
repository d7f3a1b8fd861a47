// RecordingPrefix and RecordingAllocator: a prefix and an allocator for tests of
// the memspace and the handles that record what is asked of them.
//
// RecordingPrefix keeps one zero-filled page lock per page (no dirty list, no
// storage reads) and notes, for every mapRange, the request and how many other
// references to that page's lock existed at that moment. Its state number moves
// on commit only when something was mapped for writing since the last commit.
// The next mapRange can be made to throw. Both append "prefix.*" / "allocator.*"
// events to a shared log, so tests can check the order of calls.
// RecordingAllocator is a bump allocator over a fixed capacity that remembers
// each allocation's size; it supports unique allocation with a running instance id.
// mapRange takes a mutex, so threads may map through one prefix at once.
#pragma once

#include "core/memory/Allocator.hpp"
#include "core/memory/DP_Lock.hpp"
#include "core/memory/Prefix.hpp"
#include "core/storage/Storage0.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/ProcessTimer.hpp"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vln::test
{

    using EventLog = std::vector<std::string>;

    struct MapRequest
    {
        std::uint64_t address;
        std::uint64_t size;
        FlagSet<AccessOptions> access;
        long other_refs; // references to the page's lock besides the prefix's own, before mapping
    };

    class RecordingPrefix : public Prefix
    {
    public:
        explicit RecordingPrefix(EventLog &log, std::uint64_t page_size = 4096)
            : Prefix("/test/recording"), m_log(log), m_page_size(page_size), m_storage(page_size)
        {
        }

        MappedRange mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access) override
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_fail_next) {
                m_fail_next = false;
                THROWF(IOException) << "injected mapRange failure";
            }
            const std::uint64_t page = address / m_page_size;
            const std::uint64_t offset = address % m_page_size;
            if (offset + size > m_page_size) {
                THROWF(InternalException) << "RecordingPrefix: range crosses a page";
            }
            auto &lock = m_pages[page];
            const long other_refs = lock ? lock.use_count() - 1 : 0;
            if (!lock) {
                lock = std::make_shared<DP_Lock>(StorageContext{nullptr, &m_storage}, page * m_page_size, m_page_size,
                                                 FlagSet<AccessOptions>(), 0, 0, nullptr);
            }
            m_requests.push_back({address, size, access, other_refs});
            if (access[AccessOptions::write]) {
                m_written = true;
            }
            return MappedRange(lock->getBuffer() + offset, lock);
        }

        std::uint64_t getPageSize() const override { return m_page_size; }
        std::uint32_t getStateNum(bool) const override { return m_state_num; }
        std::uint32_t commit(ProcessTimer *) override
        {
            m_log.push_back("prefix.commit");
            if (m_written) {
                ++m_state_num;
                m_written = false;
            }
            return m_state_num;
        }
        void close(ProcessTimer *parent_timer) override
        {
            m_log.push_back("prefix.close");
            m_close_timer = parent_timer;
            if (parent_timer) {
                m_close_timer_name = parent_timer->getName();
                m_close_timer_parent = parent_timer->getParent();
            }
        }
        std::uint64_t getLastUpdated() const override { return 0; }
        AccessType getAccessType() const override { return AccessType::read_write; }
        BaseStorage &getStorage() override { return m_storage; }
        std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t>) override { return shared_from_this(); }
        std::uint64_t getDirtySize() const override { return 0; }
        std::uint64_t flushDirty(std::uint64_t) override { return 0; }
        bool refresh() override
        {
            m_log.push_back("prefix.refresh");
            return true;
        }
        std::uint64_t completeRefresh() override
        {
            m_log.push_back("prefix.completeRefresh");
            return 7;
        }
        void beginAtomic() override { m_log.push_back("prefix.beginAtomic"); }
        void endAtomic() override { m_log.push_back("prefix.endAtomic"); }
        void cancelAtomic() override { m_log.push_back("prefix.cancelAtomic"); }

        // Writes `value` at `address` directly into the page, as stored content.
        void poke(std::uint64_t address, std::uint64_t value)
        {
            MappedRange range = mapRange(address, sizeof(value), {});
            std::memcpy(range.getBuffer(), &value, sizeof(value));
            m_requests.pop_back();
        }

        std::vector<MapRequest> m_requests;
        bool m_fail_next = false;
        ProcessTimer *m_close_timer = nullptr;
        std::string m_close_timer_name;
        ProcessTimer *m_close_timer_parent = nullptr;

    private:
        EventLog &m_log;
        const std::uint64_t m_page_size;
        Storage0 m_storage;
        std::mutex m_mutex;
        std::map<std::uint64_t, std::shared_ptr<DP_Lock>> m_pages;
        std::uint32_t m_state_num = 1;
        bool m_written = false;
    };

    struct AllocRequest
    {
        std::size_t size;
        std::uint32_t slot_num;
        bool aligned;
        std::uint8_t realm_id;
        std::uint8_t locality;
        bool unique;
    };

    class RecordingAllocator : public Allocator
    {
    public:
        RecordingAllocator(EventLog &log, std::uint64_t first = 0x1000, std::uint64_t capacity = 1 << 20)
            : m_log(log), m_next(first), m_end(first + capacity)
        {
        }

        using Allocator::getAllocSize;
        using Allocator::isAllocated;

        std::optional<AddressType> tryAlloc(std::size_t size, std::uint32_t slot_num, bool aligned,
                                            std::uint8_t realm_id, std::uint8_t locality) override
        {
            m_requests.push_back({size, slot_num, aligned, realm_id, locality, false});
            return bump(size);
        }

        std::optional<UniqueAddress> tryAllocUnique(std::size_t size, std::uint32_t slot_num, bool aligned,
                                                    std::uint8_t realm_id, std::uint8_t locality) override
        {
            m_requests.push_back({size, slot_num, aligned, realm_id, locality, true});
            auto address = bump(size);
            if (!address) {
                return std::nullopt;
            }
            return UniqueAddress(*address, m_next_instance_id++);
        }

        void free(AddressType address) override
        {
            m_freed.push_back(address);
            m_sizes.erase(address);
        }
        std::size_t getAllocSize(AddressType address) override
        {
            ++m_size_queries;
            return m_sizes.at(address);
        }
        bool isAllocated(AddressType address, std::size_t *size_of_result) override
        {
            auto it = m_sizes.find(address);
            if (it == m_sizes.end()) {
                return false;
            }
            if (size_of_result) {
                *size_of_result = it->second;
            }
            return true;
        }
        void commit() override { m_log.push_back("allocator.commit"); }
        void detach() override { m_log.push_back("allocator.detach"); }
        void close() override { m_log.push_back("allocator.close"); }

        std::vector<AllocRequest> m_requests;
        std::vector<std::uint64_t> m_freed;
        std::map<std::uint64_t, std::size_t> m_sizes;
        int m_size_queries = 0;
        std::uint16_t m_next_instance_id = 1;

    private:
        EventLog &m_log;
        std::uint64_t m_next;
        const std::uint64_t m_end;

        std::optional<AddressType> bump(std::size_t size)
        {
            // 8-byte steps keep records aligned; every record fits its page in these tests.
            const std::uint64_t rounded = (size + 7) & ~std::uint64_t(7);
            if (m_next + rounded > m_end) {
                return std::nullopt;
            }
            const std::uint64_t address = m_next;
            m_next += rounded;
            m_sizes[address] = size;
            return AddressType(address);
        }
    };

}
