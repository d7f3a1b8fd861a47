// A second process that takes a writer's lock file with `fasteners`, the way another
// process of the store would, and holds it until told to let go. Used by the tests
// of the file lock and of the data file.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char **environ;

namespace vln::test
{

    class LockProbe
    {
    public:
        // Starts python3, which tries to take the lock of `lock_path`; locked() tells the outcome.
        explicit LockProbe(const std::string &lock_path, bool blocking = false, double timeout = 0)
        {
            static const char *script =
                "import sys, time, fasteners\n"
                "lock = fasteners.InterProcessLock(sys.argv[1])\n"
                "ok = lock.acquire(blocking=sys.argv[2] == '1', timeout=float(sys.argv[3]))\n"
                "print('locked' if ok else 'refused', flush=True)\n"
                "words = sys.stdin.readline().split()\n"
                "if len(words) > 1: time.sleep(float(words[1]))\n"
                "if ok: lock.release()\n"
                "print('released', flush=True)\n";
            int to_child[2], from_child[2];
            if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
                ADD_FAILURE() << "pipe2 failed";
                return;
            }
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
            posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
            std::string blocking_arg = blocking ? "1" : "0";
            std::string timeout_arg = std::to_string(timeout);
            const char *argv[] = {"python3", "-c", script, lock_path.c_str(), blocking_arg.c_str(),
                                  timeout_arg.c_str(), nullptr};
            int rc = posix_spawnp(&m_pid, "python3", &actions, nullptr, const_cast<char **>(argv), environ);
            posix_spawn_file_actions_destroy(&actions);
            ::close(to_child[0]);
            ::close(from_child[1]);
            m_to_child = to_child[1];
            m_from_child = from_child[0];
            if (rc != 0) {
                m_pid = -1;
                ADD_FAILURE() << "cannot start python3";
                return;
            }
            m_outcome = readLine();
        }

        ~LockProbe() { finish(); }

        LockProbe(const LockProbe &) = delete;
        LockProbe &operator=(const LockProbe &) = delete;

        // "locked" or "refused".
        const std::string &outcome() const { return m_outcome; }
        bool locked() const { return m_outcome == "locked"; }

        // The probe lets go of the lock after `delay` seconds and exits; returns at once.
        void releaseAfter(double delay)
        {
            std::string line = "release " + std::to_string(delay) + "\n";
            EXPECT_EQ(ssize_t(line.size()), ::write(m_to_child, line.data(), line.size()));
        }

        // Lets go of the lock (when taken) and waits for the probe to exit.
        void finish()
        {
            if (m_to_child >= 0) {
                ::close(m_to_child);
                m_to_child = -1;
            }
            if (m_pid > 0) {
                EXPECT_EQ("released", readLine());
                int status = 0;
                waitpid(m_pid, &status, 0);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe failed, status " << status;
                m_pid = -1;
            }
            if (m_from_child >= 0) {
                ::close(m_from_child);
                m_from_child = -1;
            }
        }

        // Whether another process could take the lock of `lock_path` right now.
        static bool canLock(const std::string &lock_path)
        {
            LockProbe probe(lock_path);
            return probe.locked();
        }

    private:
        pid_t m_pid = -1;
        int m_to_child = -1;
        int m_from_child = -1;
        std::string m_outcome;

        std::string readLine()
        {
            std::string line;
            char c;
            while (::read(m_from_child, &c, 1) == 1 && c != '\n') {
                line += c;
            }
            return line;
        }
    };

}
