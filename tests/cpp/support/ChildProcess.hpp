// A second process for tests of behaviour between processes: `body` runs in a
// forked child, which exits with its result (1 when the body throws). The child
// must not touch the embedded interpreter (open files without the writer's lock).
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <stdexcept>

namespace vln::test
{

    class ChildProcess
    {
    public:
        explicit ChildProcess(const std::function<int()> &body)
        {
            m_pid = fork();
            if (m_pid == -1) {
                throw std::runtime_error("fork failed");
            }
            if (m_pid == 0) {
                int code = 1;
                try {
                    code = body();
                } catch (...) {
                }
                _exit(code);
            }
        }

        ChildProcess(const ChildProcess &) = delete;
        ChildProcess &operator=(const ChildProcess &) = delete;

        // A test that fails early must not leave its child running.
        ~ChildProcess()
        {
            if (!m_done) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }

        // True once the child has ended; never blocks.
        bool exited()
        {
            if (!m_done) {
                int status = 0;
                if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    finish(codeOf(status));
                }
            }
            return m_done;
        }

        // Waits for the child; its exit code, or -1 when it did not exit normally.
        int wait()
        {
            if (!m_done) {
                int status = 0;
                finish(waitpid(m_pid, &status, 0) == m_pid ? codeOf(status) : -1);
            }
            return m_exit_code;
        }

    private:
        pid_t m_pid = -1;
        bool m_done = false;
        int m_exit_code = -1;

        void finish(int code)
        {
            m_done = true;
            m_exit_code = code;
        }

        static int codeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    };

}
