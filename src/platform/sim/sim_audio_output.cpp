/*
 * Simulated audio output in which open() makes a Playback for a registered path. Each Playback
 * joins the output's live list when built and leaves it when destroyed. advance() moves every
 * live, playing playback forward until it reaches its end.
 */
#include "platform/sim/sim_audio_output.h"

#include <algorithm>

namespace korvel {

std::unique_ptr<AudioPlayback> SimAudioOutput::open(const QString& path)
{
    // Every attempt is counted, unknown paths included, so opened() also counts failed opens.
    ++opened_;
    const auto found = files_.constFind(path);
    if (found == files_.constEnd())
        return nullptr;
    auto playback = std::make_unique<Playback>(*this, *found);
    // last_ keeps the newest playback only until that playback is destroyed, when its destructor
    // clears it.
    last_ = playback.get();
    return playback;
}

void SimAudioOutput::advance(double seconds)
{
    const QList<Playback*> playing = live_; // a finish callback may end a playback
    for (Playback* playback : playing)
        if (live_.contains(playback))
            playback->advance(seconds);
}

SimAudioOutput::Playback::Playback(SimAudioOutput& output, double duration) : output_(output), duration_(duration)
{
    output_.live_.append(this);
}

SimAudioOutput::Playback::~Playback()
{
    output_.live_.removeAll(this);
    if (output_.last_ == this)
        output_.last_ = nullptr;
}

void SimAudioOutput::Playback::setCurrentTime(double seconds) { position_ = std::clamp(seconds, 0.0, duration_); }

bool SimAudioOutput::Playback::play()
{
    if (!output_.playable_)
        return false;
    // Playing again after the end starts over: a 3 s file stopped at 3 s restarts from 0.
    if (position_ >= duration_)
        position_ = 0;
    playing_ = true;
    return true;
}

void SimAudioOutput::Playback::advance(double seconds)
{
    if (!playing_)
        return;
    position_ = std::min(position_ + seconds, duration_);
    if (position_ < duration_)
        return;
    playing_ = false; // the real output, too, reports the end and leaves the position there
    if (onFinished_)
        onFinished_();
}

} // namespace korvel
