#pragma once

#include "engine/vocabulary.h"

#include <QList>

#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace korvel {

// What is built once from a term list (an index, its digit forms), for the few lists used
// lately. The first caller for a list builds it; a caller that comes while that build runs
// waits for it instead of making its own, so a build started ahead of use on a background
// thread (when the list is loaded or changed) serves the first use. Thread-safe; a build never
// waits for anything but builds already running.
template <class Value>
class TermListBuilds {
public:
    using Build = std::function<Value(const QList<Vocabulary::Term>&)>;

    explicit TermListBuilds(Build build, size_t kept = 4) : build_(std::move(build)), kept_(kept) {}

    // The value for the list: kept, being built, or built now on the calling thread.
    Value get(const QList<Vocabulary::Term>& terms)
    {
        Started started = start(terms);
        if (started.promise)
            fulfil(*started.promise, terms);
        return started.future.get();
    }

private:
    struct Entry {
        QList<Vocabulary::Term> terms;
        std::shared_future<Value> value;
    };
    struct Started {
        std::shared_future<Value> future;
        std::unique_ptr<std::promise<Value>> promise; // set when the caller is to build it
    };

    Started start(const QList<Vocabulary::Term>& terms)
    {
        std::vector<Entry> evicted; // let go after the lock, so other callers do not wait on it
        std::lock_guard lock(mutex_);
        for (auto it = recent_.begin(); it != recent_.end(); ++it) {
            // The cached list is usually handed out again as the same shared copy.
            const bool same = (it->terms.constData() == terms.constData() && it->terms.size() == terms.size()) ||
                              it->terms == terms;
            if (same) {
                std::rotate(recent_.begin(), it, it + 1);
                return {recent_.front().value, nullptr};
            }
        }
        auto promise = std::make_unique<std::promise<Value>>();
        std::shared_future<Value> future = promise->get_future().share();
        recent_.insert(recent_.begin(), Entry{terms, future});
        if (recent_.size() > kept_) {
            evicted.push_back(std::move(recent_.back()));
            recent_.pop_back();
        }
        return {future, std::move(promise)};
    }

    void fulfil(std::promise<Value>& promise, const QList<Vocabulary::Term>& terms)
    {
        try {
            promise.set_value(build_(terms));
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    }

    const Build build_;
    const size_t kept_;
    std::mutex mutex_;
    std::vector<Entry> recent_; // most recent first
};

} // namespace korvel
