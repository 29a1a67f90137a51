/*
 * Drives one AudioPlayback opened from AudioOutput. toggle opens the file or reuses the open one,
 * then plays or pauses it. While playing, a self-rescheduling timer on the main executor samples
 * the played fraction. The end report arrives on the audio thread and is posted to the main
 * thread, where it rewinds the playback. Queued callbacks hold weak copies of self_, and the
 * destructor nulls it, so they can tell the player has gone.
 */
#include "command_center/wav_player.h"

namespace korvel {

WavPlayer::WavPlayer(AudioOutput& output, MainExecutor& executor, QObject* parent)
    : QObject(parent), output_(output), executor_(executor), self_(std::make_shared<WavPlayer*>(this))
{
}

WavPlayer::~WavPlayer()
{
    *self_ = nullptr;
    stopTimer();
    if (player_) {
        player_->setOnFinished(nullptr);
        player_->pause();
    }
}

void WavPlayer::toggle(const QString& url)
{
    if (isPlaying_) {
        player_->pause();
        isPlaying_ = false;
        stopTimer();
        emit changed();
        return;
    }
    // When a different file is asked for, the old playback's end callback is dropped before that
    // playback is replaced. If the open fails, url_ and player_ are left empty, so the next toggle
    // tries again.
    if (!player_ || url_ != url) {
        if (player_)
            player_->setOnFinished(nullptr);
        player_ = output_.open(url);
        url_ = player_ ? url : QString();
        if (!player_)
            return;
        // The end is reported from the audio thread; the step runs on the main thread, and only
        // while this player and this playback still exist.
        std::weak_ptr<WavPlayer*> weak = self_;
        // The pointer is only compared, never dereferenced, so an end report from a playback that
        // was replaced since then is ignored.
        AudioPlayback* playback = player_.get();
        player_->setOnFinished([weak, playback, &executor = executor_] {
            executor.post([weak, playback] {
                if (auto self = weak.lock(); self && *self && (*self)->player_.get() == playback)
                    (*self)->finished();
            });
        });
    }
    // If play fails, isPlaying_ stays false, no timer starts and changed is not emitted.
    if (!player_->play())
        return;
    isPlaying_ = true;
    scheduleTick();
    emit changed();
}

void WavPlayer::stop()
{
    if (player_)
        player_->pause();
    stopTimer();
    if (isPlaying_) {
        isPlaying_ = false;
        emit changed();
    }
}

void WavPlayer::scheduleTick()
{
    stopTimer();
    std::weak_ptr<WavPlayer*> weak = self_;
    timer_ = executor_.postAfter(tick, [weak] {
        auto self = weak.lock();
        if (!self || !*self)
            return;
        WavPlayer& player = **self;
        // The timer has fired, so its id is cleared. A paused player does not reschedule, which
        // ends the chain.
        player.timer_.reset();
        // A zero duration is skipped to avoid dividing by it. Example: 1.5 s played of 3 s gives a
        // progress of 0.5.
        if (player.player_ && player.player_->duration() > 0) {
            player.progress_ = player.player_->currentTime() / player.player_->duration();
            emit player.changed();
        }
        if (player.isPlaying_)
            player.scheduleTick();
    });
}

void WavPlayer::stopTimer()
{
    if (timer_)
        executor_.cancel(*timer_);
    timer_.reset();
}

void WavPlayer::finished()
{
    player_->pause();
    isPlaying_ = false;
    stopTimer();
    progress_ = 0;
    // Rewound, so the next toggle plays from the beginning.
    player_->setCurrentTime(0);
    emit changed();
}

} // namespace korvel
