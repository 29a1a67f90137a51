#pragma once

#include "engine/async/main_executor.h"
#include "platform/audio_output.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace korvel {

// Plays one recording of the History pane: play and pause at the same position, the played
// fraction refreshed every 0.05 s while playing, and back to the start after the end. Main
// thread only.
class WavPlayer : public QObject {
    Q_OBJECT
public:
    WavPlayer(AudioOutput& output, MainExecutor& executor, QObject* parent = nullptr);
    ~WavPlayer() override;

    bool isPlaying() const { return isPlaying_; }
    // The played fraction, 0 to 1.
    double progress() const { return progress_; }
    // The file of the open playback; empty while idle.
    QString url() const { return url_; }
    // Whether the progress timer is scheduled.
    bool timerRunning() const { return timer_.has_value(); }

    // Pauses when playing; otherwise plays the file, from where it stopped when it is the one
    // already open. A file that cannot be opened or played leaves everything idle and silent.
    void toggle(const QString& url);
    // Pauses and stops the timer: the detail went away.
    void stop();

    static constexpr std::chrono::milliseconds tick{50};

signals:
    // isPlaying() or progress() changed.
    void changed();

private:
    void scheduleTick();
    void stopTimer();
    void finished();

    AudioOutput& output_;
    MainExecutor& executor_;
    std::unique_ptr<AudioPlayback> player_;
    QString url_;
    bool isPlaying_ = false;
    double progress_ = 0;
    std::optional<MainExecutor::TimerId> timer_;
    // Lets callbacks that outlive this player (the audio thread's end report) find it gone.
    std::shared_ptr<WavPlayer*> self_;
};

} // namespace korvel
