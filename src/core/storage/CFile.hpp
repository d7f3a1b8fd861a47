// The data file of a prefix: byte ranges at absolute 64-bit offsets over one
// buffered stdio handle.
//
// Contract:
// - A read/write file takes the writer's InterProcessLock on "<path>.lock" (unless
//   the flags say no_lock) and holds it until close() or destruction, so one
//   process writes a prefix at a time. Read-only files take no lock.
// - Writes stay in the handle's buffer until a seek, a read, flush(), fsync(),
//   close() or destruction; only fsync() makes them durable. Consecutive
//   operations at the current position never seek; the random-op counters count
//   the ones that had to.
// - A read-only file keeps read-ahead of its own; refresh() drops it, so reads made
//   after a refresh see what other processes have written since.
// - read, write, flush, fsync and refresh may be called from several threads: each
//   runs whole (seek included) under the file's mutex. close() and the static
//   operations take no lock; the counters may be read at any time.
// - A failed read or write leaves the tracked position, the size and the counters
//   as they were; the handle is put back at that position (or re-seeked by the next
//   operation when that is impossible).
// - Every failure is an IOException, except the lock's InternalException and the
//   std::filesystem errors of getLastModifiedTime and of create's directories.
// - Handles are opened and synced through the process's FileSystemIO: plain stdio
//   and fsync, unless a test has put a layer of its own in between.
#pragma once

#include "core/memory/AccessOptions.hpp"
#include "core/utils/InterProcessLock.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vln
{

    // How data files reach the operating system: every handle is a stdio handle from
    // open(), and every sync goes through sync() or syncDirectory(). The default is
    // fopen and fsync. Tests install a layer of their own to record, fail, cut short
    // or lose writes the way a crash or a power loss would.
    class FileSystemIO
    {
    public:
        virtual ~FileSystemIO() = default;
        // A handle as fopen would return it (null with errno set on failure).
        virtual std::FILE *open(const std::string &path, const char *mode) = 0;
        // Forces what was written through the handle to disk: 0, or -1 with errno set.
        virtual int sync(std::FILE *file) = 0;
        // Makes the entries of the directory durable: 0, or -1 with errno set.
        virtual int syncDirectory(const std::string &directory) = 0;
    };

    // The layer in use. Installing one (null restores the default) is for tests, and
    // only while no file is open.
    FileSystemIO &fileSystemIO();
    void setFileSystemIO(FileSystemIO *io);

    // Opens the file at `path` with the stdio mode given, or throws IOException.
    std::FILE *openFile(const std::string &path, const char *mode);

    // The size of the open file; leaves the handle at `offset`.
    std::uint64_t getFileSize(std::FILE *file, std::uint64_t offset);

    class CFile
    {
    public:
        // Opens an existing file ("rb" read-only, "r+b" read/write; never creates it)
        // and, for read/write, locks it as the flags say.
        CFile(const std::string &path, AccessType access_type, const LockFlags &flags);
        // The same without any lock: for a file this process has just created.
        CFile(const std::string &path, AccessType access_type);
        ~CFile();

        CFile(const CFile &) = delete;
        CFile &operator=(const CFile &) = delete;

        // Creates the file holding exactly `initial_bytes`; an existing empty file is
        // taken over, one with content is an error. With `create_directories` the
        // missing parent directories are made first.
        static void create(const std::string &path, const std::vector<char> &initial_bytes,
                           bool create_directories = false);
        static void remove(const std::string &path);
        // Syncs the directory holding `path`, so that a file just made there survives
        // a power loss; IOException when that fails.
        static void syncDirectoryOf(const std::string &path);
        static bool exists(const std::string &path);

        // Exactly `size` bytes at `offset`, or an IOException.
        void read(std::uint64_t offset, std::uint64_t size, void *buffer);
        // Writes past the end grow the file.
        void write(std::uint64_t offset, std::uint64_t size, const void *data);

        // Hands buffered writes to the operating system.
        void flush();
        // flush() and then forces the data to disk; read-only files refuse.
        void fsync();
        // Read-only files: re-reads the size, true when it changed, and drops read-ahead.
        // Always false for read/write files.
        bool refresh();
        // Closes the handle (writing out what is buffered) and releases the lock.
        void close();

        // {random read ops, random write ops}
        std::pair<std::uint64_t, std::uint64_t> getRandOps() const;
        // {bytes read, bytes written}
        std::pair<std::uint64_t, std::uint64_t> getIOBytes() const;
        // Last modification time of the file at the path, in nanoseconds of the
        // file system's clock.
        std::int64_t getLastModifiedTime() const;

        // The size known to this object: as opened, grown by writes, or refreshed.
        std::uint64_t size() const { return m_file_size.load(std::memory_order_relaxed); }
        const std::string &getPath() const { return m_path; }
        AccessType getAccessType() const { return m_access_type; }
        bool isLocked() const { return m_lock != nullptr; }

    private:
        using Guard = std::lock_guard<std::mutex>;

        const std::string m_path;
        const AccessType m_access_type;
        // The stdio buffer of a read/write handle; outlives the handle.
        std::unique_ptr<char[]> m_stdio_buffer;
        std::FILE *m_file = nullptr;
        // Where the handle stands; meaningless while !m_position_known.
        std::uint64_t m_position = 0;
        std::atomic<std::uint64_t> m_file_size = 0;
        std::atomic<std::uint64_t> m_rand_read_ops = 0;
        std::atomic<std::uint64_t> m_rand_write_ops = 0;
        std::atomic<std::uint64_t> m_bytes_read = 0;
        std::atomic<std::uint64_t> m_bytes_written = 0;
        std::unique_ptr<InterProcessLock> m_lock;
        std::mutex m_mutex;
        // Writes were made since the last flush.
        bool m_dirty = false;
        // False after a failed transfer whose handle position could not be restored.
        bool m_position_known = true;
        // The last transfer was a read: stdio needs a seek before the next write.
        bool m_reading = false;

        // The overloads taking a Guard run under the caller's hold of m_mutex.
        void flush(const Guard &);
        // Returns true when the handle had to be moved.
        bool setFilePos(const Guard &, std::uint64_t offset);
        // After a failed transfer: puts the handle back at the tracked position.
        void restorePosition(const Guard &) noexcept;
    };

}
