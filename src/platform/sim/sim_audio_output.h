#pragma once

#include "platform/audio_output.h"

#include <QHash>
#include <QString>

#include <functional>
#include <memory>

namespace korvel {

// An output a test drives: files are "opened" by name with a duration the test gives, and time
// only passes when the test advances it.
class SimAudioOutput final : public AudioOutput {
public:
    class Playback;

    std::unique_ptr<AudioPlayback> open(const QString& path) override;

    // Files that open, with their duration; any other path fails to open.
    void addFile(const QString& path, double duration) { files_.insert(path, duration); }
    // Whether play() succeeds (a busy or missing sound server when false).
    void setPlayable(bool playable) { playable_ = playable; }
    // Moves every playing playback forward; one that reaches its end stops there and reports it.
    void advance(double seconds);

    int opened() const { return opened_; }
    // The playback made last, while it exists.
    Playback* last() const { return last_; }

private:
    friend class Playback;
    QHash<QString, double> files_;
    bool playable_ = true;
    int opened_ = 0;
    Playback* last_ = nullptr;
    QList<Playback*> live_;
};

class SimAudioOutput::Playback final : public AudioPlayback {
public:
    Playback(SimAudioOutput& output, double duration);
    ~Playback() override;

    double duration() const override { return duration_; }
    double currentTime() const override { return position_; }
    void setCurrentTime(double seconds) override;
    bool play() override;
    void pause() override { playing_ = false; }
    void setOnFinished(std::function<void()> callback) override { onFinished_ = std::move(callback); }

    bool isPlaying() const { return playing_; }
    void advance(double seconds);

private:
    SimAudioOutput& output_;
    double duration_;
    double position_ = 0;
    bool playing_ = false;
    std::function<void()> onFinished_;
};

} // namespace korvel
