#pragma once

#include "engine/async/task.h"
#include "engine/speech_gate.h"
#include "engine/timed_word.h"
#include "engine/transcriber.h"

#include <QSet>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace korvel {

// Turns a growing recording into the dictation's current word list by recognising it again on
// every pass over a sliding window. Words before the window start are frozen and never
// recognised again; each pass hears the window plus up to 3 s before it as context. One owner
// at a time, which never runs two operations at once; the window must outlive its passes.
class LiveWindow {
public:
    static constexpr double sampleRate = 16000;
    static constexpr double minWindow = 8;   // seconds before the window may move at all
    static constexpr double keepRecent = 4;  // seconds at the end that always stay in the window
    static constexpr double pauseGap = 0.3;  // seconds between words that make a pause
    static constexpr double context = 3;     // seconds heard before the window start
    static constexpr std::int64_t contextSamples = 48000;
    static constexpr double pauseCutWindow = 12; // seconds after which a committed pause moves the window
    static constexpr double forceCutWindow = 16; // seconds after which the window is cut regardless
    static constexpr std::int64_t echoSamples = 16000;

    // One pass: the frozen words followed by the window's words. Recognizer errors reach the
    // caller and leave the window as it was (the gate keeps what it analysed).
    Task<QStringList> hypothesis(std::int64_t total, AudioFrom audioFrom, Transcriber& transcriber, SpeechGate* gate);
    // The same over a whole recording given as one array.
    Task<QStringList> hypothesis(std::vector<float> audio, Transcriber& transcriber, SpeechGate* gate);

    // Moves the window start past committed words at a sentence end, at a pause once the window
    // is longer than 12 s, or by force once it is longer than 16 s.
    void advance(std::int64_t samples, int committedCount);
    // Freezes the first `wordCount` words of the word list and restarts the window at `samples`,
    // suppressing `echo` at the new start for a second.
    void freeze(int wordCount, std::int64_t samples, const QStringList& echo);

    const QStringList& frozen() const { return frozen_; }
    std::int64_t start() const { return start_; }
    const std::vector<TimedWord>& lastWords() const { return lastWords_; }
    std::int64_t echoUntil() const { return echoUntil_; }
    const QSet<QString>& echoWords() const { return echoWords_; }

    // Lower case, without leading and trailing punctuation: the form words are compared in.
    static QString normalized(const QString& word);

private:
    QStringList frozen_;
    std::int64_t start_ = 0;
    std::vector<TimedWord> lastWords_;
    std::int64_t echoUntil_ = 0;
    QSet<QString> echoWords_;
};

} // namespace korvel
