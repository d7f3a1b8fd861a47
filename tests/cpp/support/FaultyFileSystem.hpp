// A file layer for crash tests, installed under every CFile of the process while it
// lives. It hands operations on to the real files and records every write and sync
// in order (one event each; a write is what stdio hands to the system, so one CFile
// write may come as several). It can:
// - stop the process at event k: that event completes (a write only in its first j
//   512-byte sectors, counted from the file's sector boundaries, when asked) and
//   every later write or sync changes nothing and is not recorded, as if the process
//   had died there. They still report success, so that the code above runs on (and
//   tears down) undisturbed; whatever it does from there on is never seen. Reads go
//   on working;
// - fail the reads of a file with EIO, from the n-th one on;
// - rebuild a file as a power loss at event k would leave it: every write before the
//   file's last sync before k, and of the writes between that sync and k those that
//   a chooser keeps (whole or in their first sectors). A file that was created and
//   whose directory was not synced after that is lost entirely.
// Syncs are recorded, not passed on: durability is what these images say it is.
// Thread-safe; one instance at a time.
#pragma once

#include "core/storage/CFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vln::test
{

    class FaultyFileSystem final : public FileSystemIO
    {
    public:
        static constexpr std::uint64_t SECTOR = 512;
        // A chooser's answer for a write after the last sync: dropped, kept whole, or
        // kept in that many first sectors.
        static constexpr std::size_t DROP = 0;
        static constexpr std::size_t WHOLE = std::numeric_limits<std::size_t>::max();

        enum class Kind
        {
            create,
            write,
            sync,
            sync_directory
        };

        struct Event
        {
            Kind kind;
            std::string path;
            std::uint64_t offset = 0;
            // The bytes that reached the file.
            std::string bytes;
        };

        FaultyFileSystem() { setFileSystemIO(this); }
        ~FaultyFileSystem() override { setFileSystemIO(nullptr); }
        FaultyFileSystem(const FaultyFileSystem &) = delete;
        FaultyFileSystem &operator=(const FaultyFileSystem &) = delete;

        // The process stops at event `index` (see the class comment).
        void crashAt(std::size_t index, std::optional<std::size_t> sectors = std::nullopt)
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_crash_at = index;
            m_crash_sectors = sectors;
        }

        bool crashed() const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            return m_dead;
        }

        // After `count` more reads of the file succeed, its reads fail with EIO; none
        // stops that.
        void failReadsAfter(const std::string &path, std::optional<std::size_t> count)
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (count) {
                m_failing_reads[path] = ReadFailure{*count, false};
            } else {
                m_failing_reads.erase(path);
            }
        }

        // Whether a read of the file has failed since failReadsAfter.
        bool readsFailed(const std::string &path) const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            auto it = m_failing_reads.find(path);
            return it != m_failing_reads.end() && it->second.failed;
        }

        std::vector<Event> events() const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            return m_events;
        }

        std::size_t eventCount() const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            return m_events.size();
        }

        // The file at `path` as a power loss just after event `end - 1` leaves it (see
        // the class comment); none when the file is lost. `choose` is asked, in order,
        // about every write to the file after its last sync.
        static std::optional<std::string> powerLossImage(const std::vector<Event> &events, const std::string &path,
                                                         std::size_t end,
                                                         const std::function<std::size_t(std::size_t)> &choose)
        {
            end = std::min(end, events.size());
            const std::string directory = directoryOf(path);
            std::optional<std::size_t> created, last_sync;
            bool entry_durable = true;
            for (std::size_t i = 0; i < end; ++i) {
                const Event &event = events[i];
                if (event.kind == Kind::create && event.path == path) {
                    created = i;
                    entry_durable = false;
                } else if (event.kind == Kind::sync_directory && event.path == directory && created) {
                    entry_durable = true;
                } else if (event.kind == Kind::sync && event.path == path) {
                    last_sync = i;
                }
            }
            if (!entry_durable) {
                return std::nullopt;
            }
            std::string image;
            for (std::size_t i = 0; i < end; ++i) {
                const Event &event = events[i];
                if (event.kind != Kind::write || event.path != path) {
                    continue;
                }
                std::size_t keep = WHOLE;
                if (!last_sync || i > *last_sync) {
                    keep = choose(i);
                }
                apply(image, event.offset, event.bytes, keep);
            }
            return image;
        }

        std::FILE *open(const std::string &path, const char *mode) override
        {
            const std::string m(mode);
            const bool append = m.find('a') != std::string::npos;
            const bool writable = append || m.find('+') != std::string::npos || m.find('w') != std::string::npos;
            int flags = writable ? O_RDWR : O_RDONLY;
            if (append || m.find('w') != std::string::npos) {
                flags |= O_CREAT;
            }
            std::lock_guard<std::mutex> guard(m_mutex);
            const bool existed = std::filesystem::exists(path);
            const int fd = ::open(path.c_str(), flags, 0644);
            if (fd < 0) {
                return nullptr;
            }
            auto *handle = new Handle{this, path, fd, 0, append};
            cookie_io_functions_t functions{&Handle::read, &Handle::write, &Handle::seek, &Handle::close};
            std::FILE *file = fopencookie(handle, mode, functions);
            if (!file) {
                ::close(fd);
                delete handle;
                return nullptr;
            }
            m_handles[file] = handle;
            if (!existed) {
                record({Kind::create, path, 0, {}});
            }
            return file;
        }

        int sync(std::FILE *file) override
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            auto it = m_handles.find(file);
            if (it == m_handles.end()) {
                errno = EBADF;
                return -1;
            }
            return record({Kind::sync, it->second->path, 0, {}}) ? 0 : -1;
        }

        int syncDirectory(const std::string &directory) override
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            return record({Kind::sync_directory, normal(directory), 0, {}}) ? 0 : -1;
        }

        static std::string directoryOf(const std::string &path)
        {
            auto directory = std::filesystem::path(path).parent_path();
            return normal(directory.empty() ? std::string(".") : directory.string());
        }

    private:
        struct Handle
        {
            FaultyFileSystem *fs;
            std::string path;
            int fd;
            off64_t position;
            bool append;

            static ssize_t read(void *cookie, char *buffer, size_t size)
            {
                auto &handle = *static_cast<Handle *>(cookie);
                {
                    std::lock_guard<std::mutex> guard(handle.fs->m_mutex);
                    auto it = handle.fs->m_failing_reads.find(handle.path);
                    if (it != handle.fs->m_failing_reads.end()) {
                        if (it->second.left == 0) {
                            it->second.failed = true;
                            errno = EIO;
                            return -1;
                        }
                        --it->second.left;
                    }
                }
                ssize_t n = ::pread(handle.fd, buffer, size, handle.position);
                if (n > 0) {
                    handle.position += n;
                }
                return n;
            }

            static ssize_t write(void *cookie, const char *data, size_t size)
            {
                auto &handle = *static_cast<Handle *>(cookie);
                return handle.fs->onWrite(handle, data, size);
            }

            static int seek(void *cookie, off64_t *offset, int whence)
            {
                auto &handle = *static_cast<Handle *>(cookie);
                off64_t base = 0;
                if (whence == SEEK_CUR) {
                    base = handle.position;
                } else if (whence == SEEK_END) {
                    struct stat status;
                    if (::fstat(handle.fd, &status) != 0) {
                        return -1;
                    }
                    base = status.st_size;
                }
                if (base + *offset < 0) {
                    errno = EINVAL;
                    return -1;
                }
                handle.position = base + *offset;
                *offset = handle.position;
                return 0;
            }

            static int close(void *cookie)
            {
                auto *handle = static_cast<Handle *>(cookie);
                {
                    std::lock_guard<std::mutex> guard(handle->fs->m_mutex);
                    for (auto it = handle->fs->m_handles.begin(); it != handle->fs->m_handles.end(); ++it) {
                        if (it->second == handle) {
                            handle->fs->m_handles.erase(it);
                            break;
                        }
                    }
                }
                int rc = ::close(handle->fd);
                delete handle;
                return rc;
            }
        };

        struct ReadFailure
        {
            std::size_t left;
            bool failed;
        };

        mutable std::mutex m_mutex;
        std::vector<Event> m_events;
        std::map<std::FILE *, Handle *> m_handles;
        std::map<std::string, ReadFailure> m_failing_reads;
        std::optional<std::size_t> m_crash_at;
        std::optional<std::size_t> m_crash_sectors;
        bool m_dead = false;

        static std::string normal(const std::string &path)
        {
            return std::filesystem::path(path).lexically_normal().string();
        }

        // Bytes of a write at `offset` that lie in its first `sectors` sectors.
        static std::size_t sectorBytes(std::uint64_t offset, std::size_t size, std::size_t sectors)
        {
            if (sectors == WHOLE) {
                return size;
            }
            const std::uint64_t end = offset / SECTOR * SECTOR + sectors * SECTOR;
            return end > offset ? static_cast<std::size_t>(std::min<std::uint64_t>(size, end - offset)) : 0;
        }

        static void apply(std::string &image, std::uint64_t offset, const std::string &bytes, std::size_t sectors)
        {
            const std::size_t n = sectorBytes(offset, bytes.size(), sectors);
            if (n == 0) {
                return;
            }
            if (image.size() < offset + n) {
                image.resize(offset + n, '\0');
            }
            std::memcpy(image.data() + offset, bytes.data(), n);
        }

        // Under m_mutex: records the event unless the process has died.
        bool record(Event event)
        {
            if (m_dead) {
                return true;
            }
            if (m_crash_at && *m_crash_at == m_events.size()) {
                m_dead = true;
            }
            m_events.push_back(std::move(event));
            return true;
        }

        ssize_t onWrite(Handle &handle, const char *data, size_t size)
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_dead) {
                return static_cast<ssize_t>(size);
            }
            std::uint64_t offset = handle.position;
            if (handle.append) {
                struct stat status;
                if (::fstat(handle.fd, &status) != 0) {
                    return -1;
                }
                offset = static_cast<std::uint64_t>(status.st_size);
            }
            std::size_t n = size;
            const bool crash = m_crash_at && *m_crash_at == m_events.size();
            if (crash && m_crash_sectors) {
                n = sectorBytes(offset, size, *m_crash_sectors);
            }
            std::size_t done = 0;
            while (done < n) {
                ssize_t w = ::pwrite(handle.fd, data + done, n - done, static_cast<off_t>(offset + done));
                if (w <= 0) {
                    return -1;
                }
                done += static_cast<std::size_t>(w);
            }
            m_events.push_back({Kind::write, handle.path, offset, std::string(data, n)});
            if (crash) {
                m_dead = true;
            }
            handle.position = static_cast<off64_t>(offset + size);
            return static_cast<ssize_t>(size);
        }
    };

}
