#include "core/storage/WriterActivity.hpp"

#include "core/storage/CFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace vln
{

    WriterActivity::WriterActivity(const CFile &file)
        : WriterActivity(file.getPath())
    {
    }

    WriterActivity::WriterActivity(std::string path)
        : m_path(std::move(path))
        , m_start(std::chrono::steady_clock::now())
        , m_last_change(m_start)
        , m_last(look())
    {
    }

    WriterActivity::Look WriterActivity::look() const
    {
        struct stat status {};
        if (::stat(m_path.c_str(), &status) != 0) {
            return {};
        }
        return {static_cast<std::uint64_t>(status.st_size),
                std::int64_t(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
    }

    bool WriterActivity::lockHeldElsewhere(const std::string &path)
    {
        const std::string lock_path = path + ".lock";
        const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        // The writer's lock is a POSIX record lock over the whole lock file: asking
        // which lock would stop ours takes none, so a writer opening now is not in the way.
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = 0;
        probe.l_len = 0;
        const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
        ::close(fd);
        return held;
    }

    bool WriterActivity::waitForChange()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto now = std::chrono::steady_clock::now();
        const Look current = look();
        if (current != m_last) {
            m_last = current;
            m_last_change = now;
            m_changed = true;
        }
        if (now - m_start >= LIMIT) {
            m_timed_out = true;
            return false;
        }
        if (lockHeldElsewhere(m_path)) {
            return true;
        }
        if (m_changed && now - m_last_change < QUIET) {
            return true;
        }
        // A writer without a lock that is in the middle of a commit has just written.
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(current.m_modified_ns)));
        return std::chrono::system_clock::now() - modified < QUIET;
    }

}
