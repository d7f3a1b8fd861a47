#include "core/storage/CFile.hpp"

#include "core/utils/Exceptions.hpp"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>

namespace vln
{

    namespace
    {
        // stdio positions are off_t; larger offsets cannot be reached and are refused by fseeko.
        int seekTo(std::FILE *file, std::uint64_t offset)
        {
            if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
                errno = EINVAL;
                return -1;
            }
            return fseeko(file, static_cast<off_t>(offset), SEEK_SET);
        }

        // Adds without tearing: readers of the counters take no lock.
        void add(std::atomic<std::uint64_t> &counter, std::uint64_t value)
        {
            counter.fetch_add(value, std::memory_order_relaxed);
        }
    }

    namespace
    {
        class DefaultFileSystemIO final : public FileSystemIO
        {
        public:
            std::FILE *open(const std::string &path, const char *mode) override
            {
                return std::fopen(path.c_str(), mode);
            }

            int sync(std::FILE *file) override { return ::fsync(fileno(file)); }

            int syncDirectory(const std::string &directory) override
            {
                const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
                if (fd < 0) {
                    return -1;
                }
                const int rc = ::fsync(fd);
                const int error = errno;
                ::close(fd);
                errno = error;
                return rc;
            }
        };

        DefaultFileSystemIO default_io;
        std::atomic<FileSystemIO *> installed_io{nullptr};
    }

    FileSystemIO &fileSystemIO()
    {
        FileSystemIO *io = installed_io.load(std::memory_order_acquire);
        return io ? *io : default_io;
    }

    void setFileSystemIO(FileSystemIO *io) { installed_io.store(io, std::memory_order_release); }

    std::FILE *openFile(const std::string &path, const char *mode)
    {
        std::FILE *file = fileSystemIO().open(path, mode);
        if (!file) {
            THROWF(IOException) << "Unable to open file: " << path;
        }
        return file;
    }

    std::uint64_t getFileSize(std::FILE *file, std::uint64_t offset)
    {
        off_t end = -1;
        if (fseeko(file, 0, SEEK_END) == 0) {
            end = ftello(file);
        }
        if (end < 0 || seekTo(file, offset) != 0) {
            THROWF(IOException) << "CFile::getFileSize: fseek failed";
        }
        return static_cast<std::uint64_t>(end);
    }

    namespace
    {
        constexpr std::size_t WRITER_BUFFER_SIZE = 512;
    }

    CFile::CFile(const std::string &path, AccessType access_type, const LockFlags &flags)
        : m_path(path)
        , m_access_type(access_type)
    {
        // "r+b" opens but never creates: a data file comes into being only through create().
        m_file = openFile(path, access_type == AccessType::read_write ? "r+b" : "rb");
        // A layer that chose how its handle buffers (a test's unbuffered one) keeps its choice.
        if (access_type == AccessType::read_write && __fbufsize(m_file) == 0) {
            // stdio hands a write to the file directly in whole multiples of its buffer and
            // buffers the rest. With one sector as buffer, a block rewritten from one of its
            // sectors to its end (a multiple of sectors) reaches the file as one write, as a
            // whole block did, instead of two that could land apart.
            // (glibc sizes a buffer it allocates itself as it likes: it is given one.)
            m_stdio_buffer = std::make_unique<char[]>(WRITER_BUFFER_SIZE);
            std::setvbuf(m_file, m_stdio_buffer.get(), _IOFBF, WRITER_BUFFER_SIZE);
        }
        try {
            m_file_size = getFileSize(m_file, 0);
            if (access_type == AccessType::read_write && !flags.no_lock) {
                m_lock = std::make_unique<InterProcessLock>(path + ".lock", flags);
            }
        } catch (...) {
            std::fclose(m_file);
            m_file = nullptr;
            throw;
        }
    }

    CFile::CFile(const std::string &path, AccessType access_type)
        : CFile(path, access_type, LockFlags(true))
    {
    }

    CFile::~CFile()
    {
        if (m_file) {
            bool lost = false;
            if (m_dirty) {
                Guard guard(m_mutex);
                lost = std::fflush(m_file) != 0;
            }
            lost = std::fclose(m_file) != 0 || lost;
            if (lost) {
                // Nothing may propagate from here, but lost writes must not pass unnoticed.
                std::fprintf(stderr, "CFile: failed to write out file %s on close\n", m_path.c_str());
            }
            m_file = nullptr;
        }
        m_lock.reset();
    }

    void CFile::create(const std::string &path, const std::vector<char> &initial_bytes, bool create_directories)
    {
        if (create_directories) {
            auto parent = std::filesystem::path(path).parent_path();
            if (!parent.empty()) {
                std::filesystem::create_directories(parent);
            }
        }
        // Append mode never truncates: an existing file keeps its bytes while it is checked.
        std::FILE *file = fileSystemIO().open(path, "ab+");
        if (!file) {
            THROWF(IOException) << "Unable to create file: " << path;
        }
        std::uint64_t size = 0;
        try {
            size = getFileSize(file, 0);
        } catch (...) {
            std::fclose(file);
            throw;
        }
        if (size != 0) {
            std::fclose(file);
            THROWF(IOException) << "File already exists: " << path;
        }
        bool written = initial_bytes.empty()
            || std::fwrite(initial_bytes.data(), initial_bytes.size(), 1, file) == 1;
        // The close writes the buffered bytes: its failure loses them just as a short write does.
        bool closed = std::fclose(file) == 0;
        if (!written || !closed) {
            THROWF(IOException) << "File write failed: " << path;
        }
    }

    void CFile::remove(const std::string &path)
    {
        if (std::remove(path.c_str()) != 0) {
            THROWF(IOException) << "CFile::remove: unable to remove file " << path;
        }
    }

    void CFile::syncDirectoryOf(const std::string &path)
    {
        std::filesystem::path directory = std::filesystem::path(path).parent_path();
        if (directory.empty()) {
            directory = ".";
        }
        if (fileSystemIO().syncDirectory(directory.string()) != 0) {
            int error = errno;
            THROWF(IOException) << "CFile: failed to sync directory " << directory.string() << ": "
                                << std::strerror(error);
        }
    }

    bool CFile::exists(const std::string &path)
    {
        struct stat status;
        return ::stat(path.c_str(), &status) == 0;
    }

    bool CFile::setFilePos(const Guard &guard, std::uint64_t offset)
    {
        bool moved = !m_position_known || offset != m_position;
        // stdio needs a positioning call between a read and a following write, even in place.
        if (!moved && !m_reading) {
            return false;
        }
        if (m_dirty) {
            flush(guard);
        }
        if (seekTo(m_file, offset) != 0) {
            int error = errno;
            m_position_known = false;
            THROWF(IOException) << "CFile::write: fseek failed with error code " << std::strerror(error);
        }
        m_position = offset;
        m_position_known = true;
        m_reading = false;
        return moved;
    }

    void CFile::restorePosition(const Guard &) noexcept
    {
        std::clearerr(m_file);
        m_reading = false;
        if (m_position_known && seekTo(m_file, m_position) != 0) {
            std::clearerr(m_file);
            m_position_known = false;
        }
    }

    void CFile::read(std::uint64_t offset, std::uint64_t size, void *buffer)
    {
        Guard guard(m_mutex);
        if (!m_file) {
            THROWF(InternalException) << "CFile::read: file is closed: " << m_path;
        }
        if (size == 0) {
            return;
        }
        if (m_dirty) {
            flush(guard);
        }
        bool moved = setFilePos(guard, offset);
        if (std::fread(buffer, size, 1, m_file) != 1) {
            restorePosition(guard);
            THROWF(IOException) << "CFile::read: fread failed";
        }
        m_position += size;
        m_reading = true;
        if (moved) {
            add(m_rand_read_ops, 1);
        }
        add(m_bytes_read, size);
    }

    void CFile::write(std::uint64_t offset, std::uint64_t size, const void *data)
    {
        Guard guard(m_mutex);
        if (!m_file) {
            THROWF(InternalException) << "CFile::write: file is closed: " << m_path;
        }
        if (size == 0) {
            return;
        }
        bool moved = setFilePos(guard, offset);
        if (std::fwrite(data, size, 1, m_file) != 1) {
            // Part of the bytes may sit in the buffer; the next flush must still run.
            m_dirty = true;
            restorePosition(guard);
            THROWF(IOException) << "CFile::write: fwrite failed";
        }
        m_position += size;
        m_dirty = true;
        if (m_position > m_file_size.load(std::memory_order_relaxed)) {
            m_file_size.store(m_position, std::memory_order_relaxed);
        }
        if (moved) {
            add(m_rand_write_ops, 1);
        }
        add(m_bytes_written, size);
    }

    void CFile::flush()
    {
        Guard guard(m_mutex);
        if (m_file) {
            flush(guard);
        }
    }

    void CFile::flush(const Guard &)
    {
        if (std::fflush(m_file) != 0) {
            THROWF(IOException) << "CFile::flush: failed to flush file " << m_path;
        }
        m_dirty = false;
    }

    void CFile::fsync()
    {
        Guard guard(m_mutex);
        if (!m_file) {
            THROWF(InternalException) << "CFile::fsync: file is closed: " << m_path;
        }
        flush(guard);
        if (m_access_type != AccessType::read_write) {
            int error = errno;
            THROWF(IOException) << "Commit failed! errno=" << error << " (" << std::strerror(error) << ")\n";
        }
        if (fileSystemIO().sync(m_file) != 0) {
            THROWF(IOException) << "CFile::fsync: failed to sync file " << m_path;
        }
    }

    bool CFile::refresh()
    {
        Guard guard(m_mutex);
        if (m_access_type == AccessType::read_write || !m_file) {
            return false;
        }
        // A writer rewrites blocks in place (the tail of every stream), so bytes read
        // ahead before this point may be stale: drop them and read the file again.
        std::fflush(m_file);
        m_reading = false;
        if (!m_position_known) {
            m_position = 0;
        }
        auto new_size = getFileSize(m_file, m_position);
        m_position_known = true;
        if (new_size == m_file_size.load(std::memory_order_relaxed)) {
            return false;
        }
        m_file_size.store(new_size, std::memory_order_relaxed);
        return true;
    }

    void CFile::close()
    {
        if (m_file) {
            bool closed = std::fclose(m_file) == 0;
            // fclose releases the handle even when it fails; nothing is left to retry.
            m_file = nullptr;
            m_dirty = false;
            if (!closed) {
                m_lock.reset();
                THROWF(IOException) << "CFile::close: failed to close file " << m_path;
            }
        }
        m_lock.reset();
    }

    std::pair<std::uint64_t, std::uint64_t> CFile::getRandOps() const
    {
        return {m_rand_read_ops.load(std::memory_order_relaxed), m_rand_write_ops.load(std::memory_order_relaxed)};
    }

    std::pair<std::uint64_t, std::uint64_t> CFile::getIOBytes() const
    {
        return {m_bytes_read.load(std::memory_order_relaxed), m_bytes_written.load(std::memory_order_relaxed)};
    }

    std::int64_t CFile::getLastModifiedTime() const
    {
        auto since_epoch = std::filesystem::last_write_time(m_path).time_since_epoch();
        return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    }

}
