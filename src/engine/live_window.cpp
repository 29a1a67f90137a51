/*
 * Keeps a sliding window over a live recording so each recognition pass hears only recent audio.
 * Words before start_ are kept as text in frozen_, and words after it are heard again on every
 * pass. hypothesis copies audio from some context before start_ and transcribes it. It drops
 * context words, leading echo words and, with a gate, words without speech, then returns frozen_
 * followed by the fresh words. advance moves start_ past committed words at a sentence end, a
 * pause or, later, any old enough word. freeze jumps the window to a sample and records an echo to
 * skip.
 */
#include "engine/live_window.h"

#include "engine/async/thread_pool_executor.h"

#include <algorithm>
#include <memory>

namespace korvel {

namespace {

// A word belongs to the window only when its midpoint falls after the context, so a word
// straddling start_ is counted once.
double midpoint(const TimedWord& word) { return (word.startTime + word.endTime) / 2; }

bool endsSentence(const QString& word)
{
    if (word.isEmpty())
        return false;
    const QChar last = word.back();
    return last == u'.' || last == u'?' || last == u'!';
}

// Returns the index where trailing punctuation begins. For example, "end.?" gives 3, and an
// all-punctuation word gives 0.
qsizetype trailingPunctuationStart(const QString& word)
{
    qsizetype end = word.size();
    while (end > 0 && word.at(end - 1).isPunct())
        --end;
    return end;
}

// The word with its first character in upper case when that character is a lower-case letter.
QString capitalized(const QString& word)
{
    if (word.isEmpty())
        return word;
    // A surrogate pair is tested and upper-cased as one character, so letters outside the basic
    // plane are capitalised too.
    const bool pair = word.size() > 1 && word.at(0).isHighSurrogate() && word.at(1).isLowSurrogate();
    const qsizetype length = pair ? 2 : 1;
    const char32_t first = pair ? QChar::surrogateToUcs4(word.at(0), word.at(1)) : word.at(0).unicode();
    if (!QChar::isLower(first))
        return word;
    return word.left(length).toUpper() + word.mid(length);
}

} // namespace

// Lower-cases the word and strips leading and trailing punctuation, so "Hello," becomes "hello"
// and "..." becomes empty. Echo words and frozen words are compared in this form.
QString LiveWindow::normalized(const QString& word)
{
    const QString lower = word.toLower();
    qsizetype begin = 0;
    qsizetype end = lower.size();
    while (begin < end && lower.at(begin).isPunct())
        ++begin;
    while (end > begin && lower.at(end - 1).isPunct())
        --end;
    return lower.mid(begin, end - begin);
}

Task<QStringList> LiveWindow::hypothesis(std::int64_t total, AudioFrom audioFrom, Transcriber& transcriber,
                                         SpeechGate* gate)
{
    // With no audio past start_, the frozen words come back without a recognition pass.
    if (start_ >= total)
        co_return frozen_;
    if (gate)
        co_await gate->update(total, audioFrom);

    // Context is floored at sample 0, so early in a recording ctx equals start_ and offset is 0.
    const std::int64_t ctx = std::max<std::int64_t>(start_ - contextSamples, 0);
    const double offset = double(start_ - ctx) / sampleRate;
    // Copying up to 19 s of audio out of the source is kept off the caller's (main) thread.
    std::vector<float> audio = co_await runOn(ThreadPoolExecutor::shared(), [&audioFrom, ctx] { return audioFrom(ctx); });
    const std::vector<TimedWord> heard = co_await transcriber.transcribeWords(std::move(audio));

    // Everything below works on copies, so a cancelled pass leaves the window as it was.
    std::vector<TimedWord> words;
    for (const TimedWord& word : heard) {
        // Without context every word is kept. Times are shifted so 0 is start_, with a straddling
        // word's start clamped to 0.
        if (ctx == start_ || midpoint(word) >= offset)
            words.push_back({word.word, std::max(word.startTime - offset, 0.0), word.endTime - offset});
    }

    // Once start_ has passed echoUntil_, echoSpan is zero or negative and nothing is dropped.
    // Otherwise only the leading run of echo words inside the span goes, up to the first word that
    // is not an echo.
    const double echoSpan = double(echoUntil_ - start_) / sampleRate;
    auto first = words.begin();
    while (first != words.end() && first->startTime < echoSpan && !echoWords_.isEmpty() &&
           echoWords_.contains(normalized(first->word)))
        ++first;
    words.erase(words.begin(), first);

    if (gate) {
        // The gate takes times from the recording's start, so window-relative times are shifted by
        // start_.
        const double base = double(start_) / sampleRate;
        std::vector<TimedWord> kept;
        for (const TimedWord& word : words) {
            if (co_await gate->hasSpeech(word.startTime + base, word.endTime + base))
                kept.push_back(word);
        }
        words = std::move(kept);
    }

    QStringList frozen = frozen_;
    // Punctuation on the last frozen word is corrected from the last context word heard, when the
    // two match as normalized words. For example, a frozen "today" with "today." heard becomes
    // "today.".
    if (ctx < start_ && start_ >= echoUntil_ && !frozen.isEmpty()) {
        const TimedWord* lastHeard = nullptr;
        for (const TimedWord& word : heard) {
            if (midpoint(word) < offset)
                lastHeard = &word;
        }
        if (lastHeard && normalized(lastHeard->word) == normalized(frozen.back())) {
            QString& last = frozen.back();
            last = last.left(trailingPunctuationStart(last)) +
                   lastHeard->word.mid(trailingPunctuationStart(lastHeard->word));
        }
    }

    // A new sentence begins after frozen text that ended one, so the first fresh word is
    // capitalised.
    if (!frozen.isEmpty() && endsSentence(frozen.back()) && !words.empty())
        words.front().word = capitalized(words.front().word);

    frozen_ = frozen;
    lastWords_ = std::move(words);
    QStringList result = frozen_;
    for (const TimedWord& word : lastWords_)
        result.append(word.word);
    co_return result;
}

Task<QStringList> LiveWindow::hypothesis(std::vector<float> audio, Transcriber& transcriber, SpeechGate* gate)
{
    // The shared pointer lets audioFrom keep the samples alive for as long as the pass needs them.
    auto samples = std::make_shared<const std::vector<float>>(std::move(audio));
    const auto total = std::int64_t(samples->size());
    AudioFrom audioFrom = [samples](std::int64_t from) {
        // An out-of-range start is clamped, giving the whole buffer or an empty one.
        const auto begin = samples->begin() + std::clamp<std::int64_t>(from, 0, std::int64_t(samples->size()));
        return std::vector<float>(begin, samples->end());
    };
    co_return co_await hypothesis(total, std::move(audioFrom), transcriber, gate);
}

void LiveWindow::advance(std::int64_t samples, int committedCount)
{
    // d is the window length in seconds. At least two words are needed because the cut point uses
    // the word after the cut.
    const double d = double(samples - start_) / sampleRate;
    if (!(d > minWindow) || lastWords_.size() < 2)
        return;
    // Only committed words that are not yet frozen and are not the last word can be cut. For
    // example, 5 words, 7 committed and 4 frozen give m = 3, so candidates are words 2 to 0.
    const int m = std::min(int(lastWords_.size()) - 1, committedCount - int(frozen_.size()));

    int cut = -1;
    int pause = -1;
    // Scans from the newest candidate backwards, skipping words that end within keepRecent of the
    // window's end. The first sentence end wins, and the newest long gap is remembered as a pause.
    for (int f = m - 1; f >= 0; --f) {
        const TimedWord& word = lastWords_[f];
        if (word.endTime > d - keepRecent)
            continue;
        if (endsSentence(word.word)) {
            cut = f;
            break;
        }
        if (pause < 0 && lastWords_[f + 1].startTime - word.endTime >= pauseGap)
            pause = f;
    }
    // Fallbacks widen with the window: a pause once d exceeds pauseCutWindow, then the newest old
    // enough word once it exceeds forceCutWindow.
    if (cut < 0) {
        if (d > pauseCutWindow && pause >= 0) {
            cut = pause;
        } else if (d > forceCutWindow) {
            for (int f = m - 1; f >= 0; --f) {
                if (lastWords_[f].endTime <= d - keepRecent) {
                    cut = f;
                    break;
                }
            }
        }
    }
    if (cut < 0)
        return;

    for (int i = 0; i <= cut; ++i)
        frozen_.append(lastWords_[i].word);
    // The window restarts midway between the cut word and the next one. That word exists because
    // cut is at most m - 1, which is at most the word count minus 2.
    const double cutPoint = (lastWords_[cut].endTime + lastWords_[cut + 1].startTime) / 2;
    start_ += static_cast<std::int64_t>(cutPoint * sampleRate);
    lastWords_.erase(lastWords_.begin(), lastWords_.begin() + cut + 1);
}

void LiveWindow::freeze(int wordCount, std::int64_t samples, const QStringList& echo)
{
    // A count below what is already frozen leaves the window, start_ and echo state unchanged.
    const int n = wordCount - int(frozen_.size());
    if (n < 0)
        return;
    // At most the words of the last pass can be frozen, even if wordCount asks for more.
    for (int i = 0; i < n && i < int(lastWords_.size()); ++i)
        frozen_.append(lastWords_[i].word);
    start_ = samples;
    // Leading words of the next echoSamples samples that match the echo text are dropped by
    // hypothesis.
    echoUntil_ = samples + echoSamples;
    echoWords_.clear();
    for (const QString& word : echo)
        echoWords_.insert(normalized(word));
    lastWords_.clear();
}

} // namespace korvel
