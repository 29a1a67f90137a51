#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace korvel {

// Keeps one file equal to the latest content handed to it, on a thread of its own. Contents handed
// over faster than they can be written are coalesced: only the newest is written, so the last state
// always reaches the file. A write that fails is tried again with the newest content after
// `retryInterval` (or at once when a newer one arrives) until one succeeds. Every write replaces the
// file atomically (AtomicFile), so a failure never touches the file already there.
class StoreWriter {
public:
    // Produces the whole file; called on the writer's thread.
    using Content = std::function<QByteArray()>;
    // Told on the writer's thread whenever the problem starts, changes its reason or ends (nothing);
    // not for the last attempt while it stops.
    using ProblemListener = std::function<void(const std::optional<QString>& reason)>;
    // Told on the writer's thread after every write that reached the file, before a flush waiting
    // for it returns: the file now holds every content up to the one submit() numbered `covers`.
    using WrittenListener = std::function<void(std::uint64_t covers)>;

    static constexpr std::chrono::milliseconds defaultRetryInterval{5000};

    explicit StoreWriter(QString path, std::chrono::milliseconds retryInterval = defaultRetryInterval);
    // Waits for the newest content to be tried once more (quitting must not drop a change), then stops.
    ~StoreWriter();
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;

    QString path() const { return path_; }
    // Set before the first submit.
    void setProblemListener(ProblemListener listener);
    void setWrittenListener(WrittenListener listener);

    // Hands over the file's next content; returns at once with its number (1 for the first).
    std::uint64_t submit(Content content);
    // Waits until every content handed over so far has been tried at least once; answers the
    // problem as it stands then.
    std::optional<QString> flush();
    // Why the newest content could not be written, while that lasts.
    std::optional<QString> problem() const;

private:
    void run();

    const QString path_;
    const std::chrono::milliseconds retryInterval_;
    ProblemListener listener_;
    WrittenListener writtenListener_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;  // the writer: a new content, or stop
    std::condition_variable done_;  // flushers: an attempt finished
    Content pending_;               // handed over, not yet tried
    std::optional<QByteArray> failed_; // the newest content that could not be written
    std::optional<QString> problem_;
    std::uint64_t submitted_ = 0;   // contents handed over
    std::uint64_t tried_ = 0;       // of those, how many have been tried
    bool stopping_ = false;
    std::thread thread_;            // started with the first content
};

} // namespace korvel
