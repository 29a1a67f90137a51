#include "platform/store_writer.h"

#include "platform/atomic_file.h"
#include "platform/private_paths.h"

#include <QFileInfo>

namespace korvel {

StoreWriter::StoreWriter(QString path, std::chrono::milliseconds retryInterval)
    : path_(std::move(path)), retryInterval_(retryInterval)
{
}

StoreWriter::~StoreWriter()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void StoreWriter::setProblemListener(ProblemListener listener)
{
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void StoreWriter::setWrittenListener(WrittenListener listener)
{
    std::lock_guard lock(mutex_);
    writtenListener_ = std::move(listener);
}

std::uint64_t StoreWriter::submit(Content content)
{
    std::uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        pending_ = std::move(content);
        number = ++submitted_;
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
    return number;
}

std::optional<QString> StoreWriter::flush()
{
    std::unique_lock lock(mutex_);
    const std::uint64_t target = submitted_;
    done_.wait(lock, [&] { return tried_ >= target; });
    return problem_;
}

std::optional<QString> StoreWriter::problem() const
{
    std::lock_guard lock(mutex_);
    return problem_;
}

void StoreWriter::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto due = std::chrono::steady_clock::now() + retryInterval_;
        // Waits for a new content, or for the retry of a failed one, or for the end.
        wake_.wait_until(lock, due, [&] { return pending_ || stopping_; });
        const bool retryDue = failed_ && std::chrono::steady_clock::now() >= due;
        if (!pending_ && !retryDue && !(stopping_ && failed_)) {
            if (stopping_)
                return;
            continue;
        }
        Content content = std::exchange(pending_, nullptr);
        const std::uint64_t covers = submitted_;
        std::optional<QByteArray> retry = content ? std::nullopt : failed_;
        const bool last = stopping_;
        lock.unlock();

        const QByteArray data = content ? content() : *retry;
        // A folder removed while Korvel runs is made again rather than losing the file.
        PrivatePaths::makeFolder(QFileInfo(path_).absolutePath());
        const std::optional<QString> result = AtomicFile::write(path_, data);

        lock.lock();
        const bool changed = result != problem_;
        problem_ = result;
        if (result)
            failed_ = pending_ ? std::nullopt : std::optional<QByteArray>(data);
        else
            failed_.reset();
        // Not told while stopping: at the end of the process what it would tell may be gone.
        ProblemListener listener = changed && !last ? listener_ : nullptr;
        if (listener) {
            // Told before a flush returns, so whoever flushed finds the news already out.
            lock.unlock();
            listener(result);
            lock.lock();
        }
        if (!result && writtenListener_) {
            WrittenListener written = writtenListener_;
            lock.unlock();
            written(covers);
            lock.lock();
        }
        tried_ = covers;
        done_.notify_all();
        // Quitting tries what is newest once and then gives up.
        if (last && !pending_)
            return;
    }
}

} // namespace korvel
