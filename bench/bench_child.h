#pragma once

// Runs a measurement in a child process of its own, so that each figure's peak resident memory is
// its own and not the largest of everything the program did before.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace korvel::bench {

struct ChildRun {
    bool ok = false;
    double seconds = 0; // what the child reported
    long peakKb = 0;    // the child's peak resident memory
};

// The child runs `work`, which returns the seconds to report (negative for a failure).
inline ChildRun inChild(const std::function<double()>& work)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        double seconds = -1;
        try {
            seconds = work();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "failed: %s\n", e.what());
        }
        (void)!::write(pipeFds[1], &seconds, sizeof seconds);
        _exit(seconds >= 0 ? 0 : 1);
    }
    ::close(pipeFds[1]);
    ChildRun run;
    double seconds = -1;
    const bool got = ::read(pipeFds[0], &seconds, sizeof seconds) == sizeof seconds;
    ::close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    run.ok = got && seconds >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.seconds = seconds;
    run.peakKb = usage.ru_maxrss;
    return run;
}

} // namespace korvel::bench
