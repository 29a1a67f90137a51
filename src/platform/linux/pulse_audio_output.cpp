/*
 * Plays a recording through PulseAudio. decode() reads the whole file into a Decoded made of
 * fixed-size pieces. PulsePlayback owns a private threaded main loop, a context and at most one
 * stream at a time. play() builds a fresh stream from startFrame_, onWritable on the loop thread
 * feeds it from writeFrame_, and onDrained marks the end and calls the finished callback. Pausing
 * or seeking stores the played position in startFrame_ and drops the stream. mutex_ guards state
 * shared with the loop thread, and stream calls are made with the loop locked.
 */
#include "platform/audio_output.h"

#include "platform/audio_converter.h"
#include "platform/audio_file_blocks.h"

#include <QFile>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <span>
#include <mutex>
#include <vector>

namespace korvel {

namespace {

// The whole recording as stored: interleaved float frames at the file's own rate, in pieces of
// a fixed number of frames, so that holding it costs what it holds and growing it copies nothing.
struct Decoded {
    // Each piece holds 65,536 frames; for stereo audio that is 131,072 floats.
    static constexpr std::size_t pieceFrames = 1 << 16;
    std::vector<std::vector<float>> pieces;
    std::size_t frameCount = 0;
    int channels = 0;
    int rate = 0;
    std::size_t frames() const { return frameCount; }

    // The frames from `from` on that lie in one piece, at most `count` of them.
    std::span<const float> run(std::size_t from, std::size_t count) const
    {
        // Requires from < frameCount. For example, frame 70,000 lies in piece 1 at frame 4,464
        // within it, so count is capped at 61,072 frames and at the frames left in the recording.
        const std::vector<float>& piece = pieces[from / pieceFrames];
        const std::size_t within = from % pieceFrames;
        count = std::min({count, pieceFrames - within, frameCount - from});
        return {piece.data() + within * std::size_t(channels), count * std::size_t(channels)};
    }
};

// Grows with what is decoded, never with the header's frame count, within the readers' limits.
bool decode(const QString& path, Decoded& out)
{
    try {
        AudioFileBlocks file(QFile::encodeName(path).toStdString());
        // Recordings with more channels than a PulseAudio sample spec allows are refused, which
        // keeps play()'s narrowing of the channel count to uint8_t exact.
        if (file.channels() > int(PA_CHANNELS_MAX))
            return false;
        const auto channels = std::size_t(file.channels());
        for (std::span<const float> block = file.next(); !block.empty(); block = file.next()) {
            while (!block.empty()) {
                // A new piece is opened when the last one holds pieceFrames * channels floats, and
                // its full capacity is reserved up front so that inserts never reallocate.
                if (out.pieces.empty() || out.pieces.back().size() == Decoded::pieceFrames * channels) {
                    out.pieces.emplace_back();
                    out.pieces.back().reserve(Decoded::pieceFrames * channels);
                }
                std::vector<float>& piece = out.pieces.back();
                // Takes only what fits in the current piece and leaves the rest for the next pass.
                // For example, a stereo piece holding 131,000 floats takes 72 of a 1,024-float
                // block, and the remaining 952 floats start a new piece.
                const std::size_t taken = std::min(block.size(), Decoded::pieceFrames * channels - piece.size());
                piece.insert(piece.end(), block.begin(), block.begin() + std::ptrdiff_t(taken));
                block = block.subspan(taken);
                out.frameCount += taken / channels;
            }
        }
        // Only the last piece can be short, and run() relies on every earlier piece being full.
        if (!out.pieces.empty())
            out.pieces.back().shrink_to_fit();
        out.channels = file.channels();
        out.rate = file.rate();
    } catch (const AudioFileError&) {
        return false; // the pane says the recording cannot be played
    }
    // A file that decodes to no frames counts as not playable.
    return out.frameCount > 0;
}

// A playback stream of its own on a private connection: started from a position, it hands the
// frames over as the server asks for them and reports the end once the server has played them.
class PulsePlayback final : public AudioPlayback {
public:
    explicit PulsePlayback(Decoded audio) : audio_(std::move(audio)) {}
    ~PulsePlayback() override { disconnect(); }

    double duration() const override { return double(audio_.frames()) / audio_.rate; }

    double currentTime() const override
    {
        // The stream's timing is read with the loop locked.
        if (loop_)
            pa_threaded_mainloop_lock(loop_);
        double seconds = 0;
        {
            std::lock_guard guard(mutex_);
            seconds = playedLocked();
        }
        if (loop_)
            pa_threaded_mainloop_unlock(loop_);
        return seconds;
    }

    void setCurrentTime(double seconds) override
    {
        // Remembering whether it was playing lets a seek during playback resume at the new
        // position, while a seek made while paused or finished stays paused.
        const bool wasPlaying = stream_ != nullptr && !finished();
        pauseStream();
        {
            std::lock_guard guard(mutex_);
            // Clamped to the range 0 to duration: at 48,000 Hz a seek to 1.5 s starts at frame
            // 72,000, and a negative seek starts at frame 0.
            startFrame_ = std::size_t(std::clamp(seconds, 0.0, duration()) * audio_.rate);
        }
        if (wasPlaying)
            play();
    }

    bool play() override
    {
        // A stream that is still playing is left as it is; a finished stream is replaced.
        if (stream_ && !finished())
            return true;
        pauseStream();
        // A position at the end, as left after finishing, starts playback again from the
        // beginning.
        if (startFrame_ >= audio_.frames())
            startFrame_ = 0;
        if (!connect())
            return false;
        pa_threaded_mainloop_lock(loop_);
        pa_sample_spec format{PA_SAMPLE_FLOAT32NE, uint32_t(audio_.rate), uint8_t(audio_.channels)};
        pa_channel_map map;
        pa_channel_map_init_auto(&map, format.channels, PA_CHANNEL_MAP_DEFAULT);
        stream_ = pa_stream_new(context_, "Recording", &format, &map);
        bool ready = stream_ != nullptr;
        if (ready) {
            {
                std::lock_guard guard(mutex_);
                // Reset before the callbacks are installed, so the first onWritable starts from
                // startFrame_ and an earlier end is forgotten.
                writeFrame_ = startFrame_;
                finished_ = false;
            }
            pa_stream_set_state_callback(stream_, &PulsePlayback::onSignal, this);
            pa_stream_set_write_callback(stream_, &PulsePlayback::onWritable, this);
            // Interpolated timing with automatic updates lets pa_stream_get_time report a position
            // between server updates.
            const auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                                 PA_STREAM_ADJUST_LATENCY);
            ready = pa_stream_connect_playback(stream_, nullptr, nullptr, flags, nullptr, nullptr) == 0;
            pa_stream_state_t state = PA_STREAM_UNCONNECTED;
            // Waits with the loop locked, which releases the lock while waiting. onSignal wakes
            // this thread on every state change, and a failed or terminated state ends the wait.
            while (ready && (state = pa_stream_get_state(stream_)) != PA_STREAM_READY && PA_STREAM_IS_GOOD(state))
                pa_threaded_mainloop_wait(loop_);
            ready = ready && state == PA_STREAM_READY;
        }
        // A stream that never became ready is dropped, leaving stream_ null so that the next
        // play() tries again.
        if (!ready)
            dropStreamLocked();
        pa_threaded_mainloop_unlock(loop_);
        return ready;
    }

    void pause() override { pauseStream(); }

    void setOnFinished(std::function<void()> callback) override
    {
        std::lock_guard guard(mutex_);
        onFinished_ = std::move(callback);
    }

private:
    bool finished() const
    {
        std::lock_guard guard(mutex_);
        return finished_;
    }

    // The position the listener has reached: where this stream began plus what the server played.
    double playedLocked() const
    {
        // Once the drain has completed, the position is the full duration, whatever the stream's
        // clock says.
        if (finished_)
            return duration();
        double seconds = double(startFrame_) / audio_.rate;
        pa_usec_t played = 0;
        // pa_stream_get_time gives the time played since this stream began, so it is added to the
        // start: 2.0 s plus 0.5 s played gives 2.5 s, capped at the duration. If the call fails,
        // only the start is counted.
        if (stream_ && pa_stream_get_time(stream_, &played) == 0)
            seconds += double(played) / PA_USEC_PER_SEC;
        return std::min(seconds, duration());
    }

    void pauseStream()
    {
        if (!stream_)
            return;
        pa_threaded_mainloop_lock(loop_);
        {
            std::lock_guard guard(mutex_);
            const bool ended = finished_;
            // A finished stream leaves the position at the end, so the next play() starts from 0.
            // Otherwise the played time becomes a frame: 2.5 s at 48,000 Hz gives frame 120,000.
            startFrame_ = ended ? audio_.frames() : std::size_t(playedLocked() * audio_.rate);
            finished_ = false;
        }
        dropStreamLocked();
        pa_threaded_mainloop_unlock(loop_);
    }

    bool connect()
    {
        // A ready context is reused; any other state tears everything down and builds a new loop
        // and context.
        if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY)
            return true;
        disconnect();
        loop_ = pa_threaded_mainloop_new();
        if (!loop_)
            return false;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Korvel");
        if (!context_) {
            disconnect();
            return false;
        }
        pa_context_set_state_callback(context_, &PulsePlayback::onContextSignal, this);
        // Once the loop is running, state changes signal it through onContextSignal, and this
        // thread waits with the loop locked until the context is ready or has failed.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(loop_) < 0) {
            disconnect();
            return false;
        }
        pa_threaded_mainloop_lock(loop_);
        pa_context_state_t state;
        while ((state = pa_context_get_state(context_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state))
            pa_threaded_mainloop_wait(loop_);
        pa_threaded_mainloop_unlock(loop_);
        if (state != PA_CONTEXT_READY) {
            disconnect();
            return false;
        }
        return true;
    }

    void disconnect()
    {
        if (loop_) {
            // The state callback is cleared under the lock before disconnecting, and the loop
            // thread is stopped before the context is unreffed and the loop is freed.
            pa_threaded_mainloop_lock(loop_);
            dropStreamLocked();
            if (context_) {
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
            }
            pa_threaded_mainloop_unlock(loop_);
            pa_threaded_mainloop_stop(loop_);
        }
        if (context_)
            pa_context_unref(context_);
        if (loop_)
            pa_threaded_mainloop_free(loop_);
        context_ = nullptr;
        loop_ = nullptr;
    }

    // With the loop locked.
    void dropStreamLocked()
    {
        if (!stream_)
            return;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        // A pending drain is cancelled and released along with its stream, so draining_ never
        // outlives the stream.
        if (draining_) {
            pa_operation_cancel(draining_);
            pa_operation_unref(draining_);
            draining_ = nullptr;
        }
        pa_stream_disconnect(stream_);
        // stream_ is cleared under mutex_ because playedLocked reads it while holding that mutex.
        std::lock_guard guard(mutex_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    static void onContextSignal(pa_context*, void* user)
    {
        pa_threaded_mainloop_signal(static_cast<PulsePlayback*>(user)->loop_, 0);
    }

    static void onSignal(pa_stream*, void* user)
    {
        pa_threaded_mainloop_signal(static_cast<PulsePlayback*>(user)->loop_, 0);
    }

    // On the loop's thread: hands over what the server asks for, then drains once all is written.
    static void onWritable(pa_stream* stream, std::size_t bytes, void* user)
    {
        auto* self = static_cast<PulsePlayback*>(user);
        const std::size_t channels = std::size_t(self->audio_.channels);
        std::size_t from = 0;
        std::size_t count = 0;
        {
            std::lock_guard guard(self->mutex_);
            from = self->writeFrame_;
            // Converts the requested bytes to whole frames: 8,192 bytes of stereo float audio is
            // 1,024 frames, capped at the frames still unwritten.
            count = std::min(bytes / (sizeof(float) * channels), self->audio_.frames() - from);
            self->writeFrame_ += count;
        }
        // One write per piece the frames lie in.
        for (std::size_t written = 0; written < count;) {
            // run() stops at a piece boundary, so a request that spans two pieces takes two
            // writes.
            const std::span<const float> run = self->audio_.run(from + written, count - written);
            pa_stream_write(stream, run.data(), run.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
            written += run.size() / channels;
        }
        // After the last frame has been written, write requests are turned off and the drain
        // reports back once the server has played everything.
        if (from + count >= self->audio_.frames() && !self->draining_) {
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            self->draining_ = pa_stream_drain(stream, &PulsePlayback::onDrained, self);
        }
    }

    static void onDrained(pa_stream*, int success, void* user)
    {
        auto* self = static_cast<PulsePlayback*>(user);
        if (self->draining_) {
            pa_operation_unref(self->draining_);
            self->draining_ = nullptr;
        }
        if (!success)
            return; // cancelled by a pause or a move
        // The callback is copied under mutex_ and called after the mutex is released, so a
        // callback that calls setOnFinished does not block on mutex_.
        std::function<void()> callback;
        {
            std::lock_guard guard(self->mutex_);
            self->finished_ = true;
            callback = self->onFinished_;
        }
        if (callback)
            callback();
    }

    const Decoded audio_;
    mutable std::mutex mutex_; // guards the positions, the finished flag and the callback
    // The frame where the current or next stream begins.
    std::size_t startFrame_ = 0;
    // The next frame to hand to the server; only play() and onWritable change it.
    std::size_t writeFrame_ = 0;
    bool finished_ = false;
    std::function<void()> onFinished_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_operation* draining_ = nullptr;
};

class PulseAudioOutput final : public AudioOutput {
public:
    // Returns null when the file cannot be read, has too many channels or holds no frames.
    std::unique_ptr<AudioPlayback> open(const QString& path) override
    {
        Decoded audio;
        if (!decode(path, audio))
            return nullptr;
        return std::make_unique<PulsePlayback>(std::move(audio));
    }
};

} // namespace

// A single shared output; each open() returns a separate playback with its own connection to the
// server.
AudioOutput& AudioOutput::system()
{
    static PulseAudioOutput output;
    return output;
}

} // namespace korvel
