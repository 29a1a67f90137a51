// The microphone on the sound server (PulseAudio, or PipeWire's PulseAudio service): the default
// source, recorded in its own format on libpulse's threaded main loop.
#include "platform/microphone.h"

#include <pulse/pulseaudio.h>

#include <mutex>
#include <string>
#include <vector>

namespace korvel {

namespace {

// What the server says about its default source.
struct SourceInfo {
    // The server's default source name; it stays empty when the server reports none, and
    // defaultSource then returns before querying any source.
    std::string name;
    std::string description;
    // Stays PA_INVALID_INDEX until the by-name query answers; onEvent matches subscription event
    // indices against it.
    uint32_t index = PA_INVALID_INDEX;
    pa_sample_spec format{};
    pa_channel_map map{};
    bool found = false;
    // The monitor of an output: what the speakers play. PulseAudio makes it the default source
    // when there is no capture device, and recording it would dictate a video's speech.
    bool monitor = false;

    // A source counts as a microphone only when the by-name query returned it and it is not the
    // monitor of a sink.
    bool isMicrophone() const { return found && !monitor; }
};

// A threaded main loop with a connected context. Every call into libpulse other than the
// constructor and the destructor happens with the loop locked.
class Connection {
public:
    // Blocks until the context is READY. On any failure it frees what it made and throws
    // MicrophoneError, so a Connection that finishes construction had a ready context.
    Connection()
    {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_)
            throw MicrophoneError("Couldn't start the sound-server client.");
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Korvel");
        if (!context_) {
            pa_threaded_mainloop_free(loop_);
            throw MicrophoneError("Couldn't start the sound-server client.");
        }
        // Set before connecting, so each state change during the connection wakes the wait below
        // through onState.
        pa_context_set_state_callback(context_, &Connection::onState, this);
        // Never spawn a sound server of our own: no server means no microphone.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(loop_) < 0) {
            // The error text is read before release, which unrefs the context it comes from.
            const std::string reason = pa_strerror(pa_context_errno(context_));
            release();
            throw MicrophoneError("Couldn't reach the sound server: " + reason);
        }
        pa_threaded_mainloop_lock(loop_);
        pa_context_state_t state;
        while ((state = pa_context_get_state(context_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state))
            pa_threaded_mainloop_wait(loop_);
        // Taken while the loop is still locked and before release can free the context.
        const std::string reason = pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(loop_);
        if (state != PA_CONTEXT_READY) {
            release();
            throw MicrophoneError("Couldn't reach the sound server: " + reason);
        }
    }

    ~Connection() { release(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // Waits, with the loop locked, until an operation has finished.
    void await(pa_operation* operation)
    {
        if (!operation)
            return;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(operation);
    }

    // The default source and its format, with the loop locked.
    SourceInfo defaultSource()
    {
        SourceInfo info;
        // Bundles the owner and the result, so the capture-less lambdas, which convert to C
        // callbacks, can reach both through the single user pointer.
        struct Query {
            Connection* self;
            SourceInfo* info;
        } query{this, &info};
        await(pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* server, void* user) {
                auto* q = static_cast<Query*>(user);
                if (server && server->default_source_name)
                    q->info->name = server->default_source_name;
                pa_threaded_mainloop_signal(q->self->loop_, 0);
            },
            &query));
        // Without a default source name, info comes back with found false, so isMicrophone() is
        // false.
        if (info.name.empty())
            return info;
        await(pa_context_get_source_info_by_name(
            context_, info.name.c_str(),
            [](pa_context*, const pa_source_info* source, int eol, void* user) {
                auto* q = static_cast<Query*>(user);
                // The by-name query calls back once with the source and again with a nonzero eol
                // at the end of the list; only the first call fills info. Every call signals, and
                // await re-checks the operation state, so the extra wake-up does no harm.
                if (eol == 0 && source) {
                    q->info->found = true;
                    q->info->index = source->index;
                    q->info->format = source->sample_spec;
                    q->info->map = source->channel_map;
                    // monitor_of_sink is PA_INVALID_INDEX for a source that is not a sink's
                    // monitor.
                    q->info->monitor = source->monitor_of_sink != PA_INVALID_INDEX;
                    if (source->description)
                        q->info->description = source->description;
                }
                pa_threaded_mainloop_signal(q->self->loop_, 0);
            },
            &query));
        return info;
    }

private:
    // Only wakes whoever waits on the loop; the waiting code re-reads the state itself.
    static void onState(pa_context*, void* user)
    {
        pa_threaded_mainloop_signal(static_cast<Connection*>(user)->loop_, 0);
    }

    // The callbacks are cleared under the lock, so nothing reaches this object or a
    // PulseMicrophone afterwards. The lock is released before stopping, because stopping waits for
    // the loop thread to end, and that thread needs the lock. The context is unref'd only once the
    // thread has stopped. The null loop_ afterwards makes a second call a no-op.
    void release()
    {
        if (!loop_)
            return;
        pa_threaded_mainloop_lock(loop_);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        context_ = nullptr;
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// Returns an empty device unless the source is a microphone, and prefers the human description
// over the server name; e.g. a 48000 Hz two-channel source gives {description, 48000.0, 2}.
InputDevice describe(const SourceInfo& source)
{
    if (!source.isMicrophone())
        return {};
    const std::string& name = source.description.empty() ? source.name : source.description;
    return {QString::fromStdString(name), double(source.format.rate), int(source.format.channels)};
}

class PulseMicrophone final : public Microphone {
public:
    ~PulseMicrophone() override { stop(); }

    // Uses the open connection when there is one, including the one a failed start keeps, and
    // otherwise opens a temporary Connection just for this query. A sound server that cannot be
    // reached yields an empty device instead of an exception.
    InputDevice device() override
    {
        std::lock_guard guard(mutex_);
        try {
            if (connection_) {
                // All libpulse calls need the loop locked, including on the long-lived connection
                // whose thread keeps running.
                pa_threaded_mainloop_lock(connection_->loop());
                const SourceInfo source = connection_->defaultSource();
                pa_threaded_mainloop_unlock(connection_->loop());
                return describe(source);
            }
            Connection connection;
            pa_threaded_mainloop_lock(connection.loop());
            const SourceInfo source = connection.defaultSource();
            pa_threaded_mainloop_unlock(connection.loop());
            return describe(source);
        } catch (const MicrophoneError&) {
            return {};
        }
    }

    bool isReachable() override
    {
        // True only when the default source is a non-monitor with a name, a positive rate and at
        // least one channel; this may open a connection just for the check.
        const InputDevice input = device();
        return !input.name.isEmpty() && input.sampleRate > 0 && input.channels > 0;
    }

    void setConfigurationChangeHandler(std::function<void()> onChange) override
    {
        // Guarded by handlerMutex_ alone, so reportChange, which runs on the loop thread, can read
        // the handler without taking mutex_.
        std::lock_guard guard(handlerMutex_);
        onChange_ = std::move(onChange);
    }

    // Stops any previous input first, so its unfinished buffer goes to the old handler. It then
    // opens a fresh Connection, which can throw before anything changes. With the loop locked, it
    // records at the source's own rate and channels, waits for the stream to be READY and
    // subscribes to changes. On success and on failure alike the connection ends up in
    // connection_; only a failing Connection constructor leaves none.
    void start(BufferHandler onBuffer) override
    {
        std::lock_guard guard(mutex_);
        stopLocked();
        auto connection = std::make_unique<Connection>();
        pa_threaded_mainloop* loop = connection->loop();
        pa_context* context = connection->context();

        pa_threaded_mainloop_lock(loop);
        // Set before any stream callback can run, because those callbacks signal self->loop_, and
        // connection_ is only assigned at the end.
        loop_ = loop;
        // Resets the one-report-per-start guard in reportChange.
        changed_ = false;
        // An input that cannot start keeps listening for changes, so that a microphone that
        // comes back (or becomes the default) is reported and the input can start again.
        auto fail = [&](const std::string& message) {
            dropStream();
            onBuffer_ = nullptr;
            subscribe(context);
            pa_threaded_mainloop_unlock(loop);
            connection_ = std::move(connection);
            throw MicrophoneError(message);
        };
        source_ = connection->defaultSource();
        if (!source_.isMicrophone())
            fail("There is no microphone to record from.");
        // Samples always arrive as native-endian float32, whatever the source's own format. Rate
        // and channel count are the source's own, so the server has no resampling or remixing to
        // do.
        pa_sample_spec format{PA_SAMPLE_FLOAT32NE, source_.format.rate, source_.format.channels};
        pa_channel_map map = source_.map;
        // Falls back to the default map for this channel count when the source's map is invalid or
        // has a different number of channels.
        if (!pa_channel_map_valid(&map) || map.channels != format.channels)
            pa_channel_map_init_auto(&map, format.channels, PA_CHANNEL_MAP_DEFAULT);
        stream_ = pa_stream_new(context, "Recording", &format, &map);
        if (!stream_)
            fail("Couldn't open the microphone: " + std::string(pa_strerror(pa_context_errno(context))));
        onBuffer_ = std::move(onBuffer);
        channels_ = int(format.channels);
        rate_ = double(format.rate);
        pending_.clear();
        pending_.reserve(bufferFrames * std::size_t(channels_));

        // Registered before connecting, so the change to READY signals the wait below.
        pa_stream_set_state_callback(stream_, &PulseMicrophone::onStreamState, this);
        pa_stream_set_read_callback(stream_, &PulseMicrophone::onReadable, this);
        // Fragments of about 20 ms keep the hand-over steady; buffers are assembled here.
        pa_buffer_attr attributes;
        attributes.maxlength = uint32_t(-1);
        attributes.tlength = uint32_t(-1);
        attributes.prebuf = uint32_t(-1);
        attributes.minreq = uint32_t(-1);
        // The fragment size is 20 ms worth of bytes, e.g. 48000 Hz stereo float: 960 frames × 2
        // channels × 4 bytes = 7680. The other fields at -1 leave the server's defaults. DONT_MOVE
        // makes the stream end, instead of following a move, when its source goes, which
        // onStreamState reports.
        attributes.fragsize = uint32_t(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &format));
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        bool ready = pa_stream_connect_record(stream_, source_.name.c_str(), &attributes, flags) == 0;
        if (ready) {
            pa_stream_state_t state;
            // onStreamState signals on each transition; the loop ends at READY or at a failed or
            // terminated state.
            while ((state = pa_stream_get_state(stream_)) != PA_STREAM_READY && PA_STREAM_IS_GOOD(state))
                pa_threaded_mainloop_wait(loop);
            ready = state == PA_STREAM_READY;
        }
        if (!ready)
            fail("Couldn't open the microphone: " + std::string(pa_strerror(pa_context_errno(context))));
        // running_ turns true only after set-up, so stream and context transitions during set-up
        // never count as a change.
        subscribe(context);
        running_ = true;
        pa_threaded_mainloop_unlock(loop);
        connection_ = std::move(connection);
    }

    void stop() override
    {
        std::lock_guard guard(mutex_);
        stopLocked();
    }

private:
    // A different default source, a new format of ours, or our source gone all count as a
    // configuration change; volume and state changes do not. With the loop locked.
    void subscribe(pa_context* context)
    {
        pa_context_set_subscribe_callback(context, &PulseMicrophone::onEvent, this);
        pa_context_set_state_callback(context, &PulseMicrophone::onContextState, this);
        pa_operation* operation = pa_context_subscribe(
            context, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE), nullptr,
            nullptr);
        if (operation)
            pa_operation_unref(operation);
    }

    // The caller holds mutex_. Under the loop lock it silences all callbacks, drains the fragments
    // already received, drops the stream and takes the unfinished buffer. The connection is
    // destroyed after unlocking, and the rest goes to the handler on the caller's thread, e.g.
    // 1500 floats in stereo make 750 frames.
    void stopLocked()
    {
        if (!connection_)
            return;
        pa_threaded_mainloop* loop = connection_->loop();
        pa_threaded_mainloop_lock(loop);
        running_ = false;
        pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
        pa_context_set_state_callback(connection_->context(), nullptr, nullptr);
        // What the server has already handed over is still part of the recording.
        if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY)
            readAvailable();
        dropStream();
        std::vector<float> rest;
        rest.swap(pending_);
        pa_threaded_mainloop_unlock(loop);
        connection_.reset();
        loop_ = nullptr;
        if (!rest.empty() && onBuffer_)
            onBuffer_(rest.data(), rest.size() / std::size_t(channels_), channels_, rate_);
        onBuffer_ = nullptr;
    }

    void dropStream()
    {
        if (!stream_)
            return;
        // Callbacks are cleared before disconnecting, so the terminated state reaches neither
        // onStreamState nor a report.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    // On the loop's thread (or with the loop locked): moves every readable fragment into the
    // pending buffer and hands over each complete buffer.
    void readAvailable()
    {
        const std::size_t full = bufferFrames * std::size_t(channels_);
        while (pa_stream_readable_size(stream_) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0)
                return;
            if (data) {
                const auto* samples = static_cast<const float*>(data);
                pending_.insert(pending_.end(), samples, samples + bytes / sizeof(float));
            } else {
                // A null pointer with a nonzero size is a hole in the stream; zeros fill it, so
                // later samples keep their positions in time.
                pending_.insert(pending_.end(), bytes / sizeof(float), 0.0f); // a hole: keep the time
            }
            pa_stream_drop(stream_);
            while (pending_.size() >= full) {
                if (onBuffer_)
                    onBuffer_(pending_.data(), bufferFrames, channels_, rate_);
                pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(full));
            }
        }
    }

    // Runs on the loop thread with the loop locked. The handler is copied under handlerMutex_ and
    // called outside it, so the handler can itself call setConfigurationChangeHandler.
    void reportChange()
    {
        if (changed_)
            return; // one report per start: the restart makes a new input
        changed_ = true;
        std::function<void()> onChange;
        {
            std::lock_guard guard(handlerMutex_);
            onChange = onChange_;
        }
        if (onChange)
            onChange();
    }

    static void onReadable(pa_stream*, std::size_t, void* user) { static_cast<PulseMicrophone*>(user)->readAvailable(); }

    static void onStreamState(pa_stream* stream, void* user)
    {
        auto* self = static_cast<PulseMicrophone*>(user);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        // Only transitions of a running input are reported; the loop is signalled in every case
        // for start's wait.
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            if (self->running_)
                self->reportChange(); // the source went away under a running input
        }
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void onContextState(pa_context* context, void* user)
    {
        auto* self = static_cast<PulseMicrophone*>(user);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && self->running_)
            self->reportChange(); // the server went away
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void onEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* user)
    {
        auto* self = static_cast<PulseMicrophone*>(user);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // The removal of our own source is reported at once, without a query.
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && index == self->source_.index &&
            kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            self->reportChange();
            return;
        }
        // Events about other sources are ignored, and so are events from other facilities apart
        // from the server.
        if (facility != PA_SUBSCRIPTION_EVENT_SERVER &&
            !(facility == PA_SUBSCRIPTION_EVENT_SOURCE && index == self->source_.index))
            return;
        // Look again at the default source; the answer arrives on this same thread.
        pa_operation* operation = pa_context_get_server_info(
            context,
            [](pa_context* context, const pa_server_info* server, void* user) {
                auto* self = static_cast<PulseMicrophone*>(user);
                if (!server)
                    return;
                // A different default (or none), or a default that appears after a start that
                // found none, counts as a change.
                if (!server->default_source_name || self->source_.name != server->default_source_name) {
                    self->reportChange();
                    return;
                }
                pa_operation* check = pa_context_get_source_info_by_index(
                    context, self->source_.index,
                    [](pa_context*, const pa_source_info* source, int eol, void* user) {
                        auto* self = static_cast<PulseMicrophone*>(user);
                        if (eol != 0 || !source)
                            return;
                        // Only a change of rate or channel count is reported; a volume change also
                        // fires a source event but leaves the format as it was.
                        if (source->sample_spec.rate != self->source_.format.rate ||
                            source->sample_spec.channels != self->source_.format.channels)
                            self->reportChange();
                    },
                    self);
                if (check)
                    pa_operation_unref(check);
            },
            self);
        if (operation)
            pa_operation_unref(operation);
    }

    std::mutex mutex_; // serialises start, stop and device
    std::unique_ptr<Connection> connection_;
    // A copy of the connection's loop, so the static callbacks can signal it during start, before
    // connection_ is assigned.
    pa_threaded_mainloop* loop_ = nullptr;
    pa_stream* stream_ = nullptr;
    // The source as start found it; onEvent compares the server's answers with it.
    SourceInfo source_;
    BufferHandler onBuffer_;
    int channels_ = 1;
    double rate_ = 0;
    // Interleaved samples that do not yet make up a whole buffer.
    std::vector<float> pending_;
    bool changed_ = false;
    // Cleared in stopLocked before callbacks are removed, so teardown is never reported as a
    // change.
    bool running_ = false; // touched with the loop locked

    std::mutex handlerMutex_;
    std::function<void()> onChange_;
};

} // namespace

// Each call makes an independent microphone with its own connection.
std::shared_ptr<Microphone> Microphone::makeDefault() { return std::make_shared<PulseMicrophone>(); }

} // namespace korvel
