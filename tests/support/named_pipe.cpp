#include "tests/support/named_pipe.h"

#include <QFile>

#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel::testing {

bool makeNamedPipe(const QString& path) { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; }

bool returnsWithin(const std::function<void()>& work, const QString& pipe, std::chrono::milliseconds timeout)
{
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    std::thread thread(std::move(task));
    const bool returned = done.wait_for(timeout) == std::future_status::ready;
    const QByteArray path = QFile::encodeName(pipe);
    // A reader lets a blocked writer through (and takes what it writes); it stays until the work
    // is done, so that the writer never writes into a pipe nobody reads.
    const int reader = returned ? -1 : ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A writer that comes and goes gives a blocked reader its end of file.
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }
    thread.join();
    if (reader >= 0)
        ::close(reader);
    return returned;
}

} // namespace korvel::testing
