#pragma once

#include "commands/render_settings.h"
#include "commands/voice_command_lookups.h"
#include "commands/voice_command_types.h"
#include "engine/word_hashes.h"

#include <QStringList>

#include <memory>

namespace korvel::VoiceCommands {

// Work kept between renderings of a growing word list (the live loop renders its segment's
// committed words again on every pass), so that a rendering redoes only what later words can
// still change: the state the renderer reached once no decision depended on the words after
// it, and the finished form of the text before the last place where the number, casing and
// vocabulary passes cannot reach across. A rendering through a cache gives exactly what a
// rendering without one gives; the cache checks that the leading words, the rendering context,
// the two switches and the vocabulary are still those it was made with, and starts afresh when
// they are not. The look-ups are taken to stay the same while a cache is in use.
// A copy starts empty.
//
// A result's text and pill tokens share the cache's own, which the next rendering extends in
// place: a caller that drops a result before asking for the next keeps each pass free of
// copies of what has settled.
class RenderCache {
public:
    RenderCache();
    ~RenderCache();
    RenderCache(const RenderCache&);
    RenderCache& operator=(const RenderCache&);
    RenderCache(RenderCache&&) noexcept;
    RenderCache& operator=(RenderCache&&) noexcept;

    void reset();

    // How many renderings went through this cache.
    qsizetype renderings() const { return renderings_; }
    // The leading UTF-16 units of the latest rendering's text that are the same as in the
    // rendering before it (0 when it cannot say).
    qsizetype keptFromLast() const;

    struct State; // defined beside the renderer

private:
    friend Rendered render(const Lookups& lookups, RenderSettings settings, const QStringList& words,
                           bool leadingSpace, StartCase startCase, bool afterSelection, bool inlineInsert,
                           RenderCache& cache);
    friend Rendered render(const Lookups& lookups, RenderSettings settings, const QStringList& list,
                           qsizetype first, const WordHashes& hashes, bool leadingSpace, StartCase startCase,
                           bool afterSelection, bool inlineInsert, RenderCache& cache);
    void counted();

    std::unique_ptr<State> state_;
    qsizetype renderings_ = 0;
};

} // namespace korvel::VoiceCommands
