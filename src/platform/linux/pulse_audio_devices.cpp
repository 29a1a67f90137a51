/*
 * Asks the PulseAudio server for the description of its default input, using a private main loop
 * on the calling thread. Connecting, the server-info query and the source lookup each drive the
 * loop through runUntil, which is bounded by answerLimit. A timeout, a failed context or a missing
 * default gives nullopt. The loop and context are created and torn down within each call, so
 * nothing is shared between calls.
 */
#include "platform/audio_devices.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <string>

namespace korvel {

namespace {

// A question to the sound server must not hang the main thread when the server stalls.
constexpr auto answerLimit = std::chrono::seconds(2);

// Filled in by the two callbacks while runUntil drives the loop on this thread; done is reset
// between the two queries.
struct Query {
    bool done = false;
    std::string defaultSource;
    std::optional<QString> description;
};

class PulseAudioDevices final : public AudioDevices {
public:
    std::optional<QString> defaultInputDescription() override
    {
        pa_mainloop* loop = pa_mainloop_new();
        if (!loop)
            return std::nullopt;
        pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Korvel");
        std::optional<QString> result;
        // With PA_CONTEXT_NOAUTOSPAWN, no server is started when none is running, so the answer is
        // simply nullopt.
        if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0)
            result = ask(loop, context);
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_mainloop_free(loop);
        return result;
    }

private:
    // Runs the loop until `done` or the limit; false when the limit passed or the context failed.
    template <typename Done>
    static bool runUntil(pa_mainloop* loop, pa_context* context, Done done)
    {
        const auto deadline = std::chrono::steady_clock::now() + answerLimit;
        while (!done()) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || std::chrono::steady_clock::now() > deadline)
                return false;
            // Preparing with a 50'000 microsecond timeout bounds each poll, so the deadline and
            // the context state are checked at least every 50 ms, even while the server is silent.
            if (pa_mainloop_prepare(loop, 50'000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
                return false;
        }
        return true;
    }

    static std::optional<QString> ask(pa_mainloop* loop, pa_context* context)
    {
        // Each step starts only after the one before it has answered: first the connection, then
        // the server's default source name, then that source.
        if (!runUntil(loop, context, [&] { return pa_context_get_state(context) == PA_CONTEXT_READY; }))
            return std::nullopt;

        Query query;
        pa_operation* operation = pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* server, void* user) {
                auto* q = static_cast<Query*>(user);
                if (server && server->default_source_name)
                    q->defaultSource = server->default_source_name;
                q->done = true;
            },
            &query);
        if (!operation)
            return std::nullopt;
        const bool answered = runUntil(loop, context, [&] { return query.done; });
        pa_operation_unref(operation);
        if (!answered || query.defaultSource.empty())
            return std::nullopt;

        // Reused for the lookup by name, whose callback runs once for the source and once more
        // with eol set.
        query.done = false;
        operation = pa_context_get_source_info_by_name(
            context, query.defaultSource.c_str(),
            [](pa_context*, const pa_source_info* source, int eol, void* user) {
                auto* q = static_cast<Query*>(user);
                // A set eol or a null source ends the listing, including on error. A source that
                // is not a monitor is named by its description, or by its internal name when the
                // description is empty.
                if (eol != 0 || !source) {
                    q->done = true;
                    return;
                }
                // The monitor of an output hears what is played, not the user.
                if (source->monitor_of_sink == PA_INVALID_INDEX)
                    q->description = QString::fromUtf8(source->description && *source->description ? source->description
                                                                                                   : source->name);
            },
            &query);
        if (!operation)
            return std::nullopt;
        const bool listed = runUntil(loop, context, [&] { return query.done; });
        pa_operation_unref(operation);
        // Only a listing that finished returns the description, which stays empty when the default
        // source is a monitor.
        return listed ? query.description : std::nullopt;
    }
};

} // namespace

std::shared_ptr<AudioDevices> AudioDevices::makeDefault() { return std::make_shared<PulseAudioDevices>(); }

} // namespace korvel
