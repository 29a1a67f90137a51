#pragma once

// Small helpers shared by the controller's files.

#include "engine/async/task.h"
#include "platform/user_defaults.h"

#include <QString>

#include <optional>

namespace korvel::ControllerSupport {

// Counts the model operations (on executors of their own) the controller is waiting for, so a
// caller on the main thread can tell "waiting for a timer" from "waiting for work elsewhere".
struct Awaiting {
    explicit Awaiting(int& count) : count_(count) { ++count_; }
    ~Awaiting() { --count_; }
    Awaiting(const Awaiting&) = delete;
    Awaiting& operator=(const Awaiting&) = delete;

private:
    int& count_;
};

// What waiting for a model operation gave: its value, or the text of its error.
template <class T>
struct Outcome {
    std::optional<T> value;
    QString error; // set when there is no value
};

// Awaits a model operation, counted in `awaiting` while it runs, and hands back its failure as
// an Outcome instead of throwing. A cancellation still ends the awaiting task, exactly as a
// plain co_await would: an error that arrives with the cancellation is still an Outcome.
template <class T>
class Attempt {
public:
    Attempt(int& awaiting, Task<T> work) : awaiting_(awaiting), work_(std::move(work)) {}

    auto operator co_await() && { return Awaiter{awaiting_, std::move(work_).operator co_await(), std::nullopt}; }

private:
    using Inner = decltype(std::declval<Task<T>>().operator co_await());

    struct Awaiter {
        int& awaiting;
        Inner inner;
        std::optional<Awaiting> counted; // also let go when the waiting task is destroyed

        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> caller) noexcept
        {
            counted.emplace(awaiting);
            return inner.await_suspend(caller);
        }
        Outcome<T> await_resume()
        {
            counted.reset();
            try {
                return {inner.await_resume(), {}};
            } catch (const TaskCancelled&) {
                throw;
            } catch (const std::exception& error) {
                return {std::nullopt, QString::fromUtf8(error.what())};
            }
        }
    };

    int& awaiting_;
    Task<T> work_;
};

inline bool setting(const char* key) { return UserDefaults::standard().boolValue(key); }
inline double number(const char* key) { return UserDefaults::standard().doubleValue(key); }

// " (\"<instruction>\")", the tail of the command-mode lines.
QString instructionTail(const QString& trimmed);
// Splits on white space, empty pieces dropped.
QStringList words(const QString& text);
// Splits on single spaces, empty pieces dropped.
QStringList spaceSeparated(const QString& text);
// White space and line feeds removed at both ends; blank means nothing is left.
bool isBlank(const QString& text);

} // namespace korvel::ControllerSupport
