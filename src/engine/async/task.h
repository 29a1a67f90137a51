#pragma once

// A small coroutine layer: the asynchronous, awaited operations of the models and the
// controller are `Task<T>` coroutines. A task is lazy; it runs when it is awaited by another
// task or spawned on an executor. After every await it resumes on the executor it was spawned
// on (the parent's, for a task awaited by another), so main-thread code stays on the main
// thread, and it checks its cancellation token, throwing `TaskCancelled` once cancelled.

#include "engine/async/executor.h"
#include "engine/async/main_executor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvel {

struct TaskCancelled : std::exception {
    const char* what() const noexcept override { return "The task was cancelled."; }
};

// Shared between a spawned task and whoever may cancel it. Waits that would otherwise sleep
// through a cancellation (a pause) register a callback, so the cancellation wakes them at once.
class CancellationToken {
public:
    using CallbackId = std::uint64_t;

    CancellationToken() : state_(std::make_shared<State>()) {}

    void cancel() const
    {
        std::map<CallbackId, std::function<void()>> toCall;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->cancelled.exchange(true))
                return;
            toCall.swap(state_->callbacks);
        }
        for (auto& [id, callback] : toCall)
            callback();
    }
    bool isCancelled() const { return state_->cancelled.load(); }

    // Calls the callback once on cancellation, on the cancelling thread (at once when already
    // cancelled). The id removes it again; a callback must not own the waiting coroutine's frame.
    CallbackId onCancel(std::function<void()> callback) const
    {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->cancelled.load()) {
                const CallbackId id = state_->nextId++;
                state_->callbacks.emplace(id, std::move(callback));
                return id;
            }
        }
        callback();
        return 0;
    }
    void removeOnCancel(CallbackId id) const
    {
        std::lock_guard lock(state_->mutex);
        state_->callbacks.erase(id);
    }

private:
    struct State {
        std::atomic<bool> cancelled{false};
        std::mutex mutex;
        std::map<CallbackId, std::function<void()>> callbacks;
        CallbackId nextId = 1;
    };
    std::shared_ptr<State> state_;
};

namespace detail {

struct PromiseBase {
    Executor* executor = nullptr; // where the coroutine resumes after an await; inline when null
    CancellationToken token;
    std::coroutine_handle<> continuation;
    std::exception_ptr error;

    void throwIfCancelled() const
    {
        if (token.isCancelled())
            throw TaskCancelled();
    }
};

inline void resumeOn(Executor* executor, std::coroutine_handle<> handle)
{
    if (executor)
        executor->post([handle] { handle.resume(); });
    else
        handle.resume();
}

struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> handle) noexcept
    {
        auto next = handle.promise().continuation;
        return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
};

template <class T>
struct ValuePromise : PromiseBase {
    std::optional<T> value;
    template <class U>
    void return_value(U&& result) { value.emplace(std::forward<U>(result)); }
    T take() { return std::move(*value); }
};

template <>
struct ValuePromise<void> : PromiseBase {
    void return_void() {}
    void take() {}
};

} // namespace detail

namespace detail {

template <class Promise, class T>
struct TaskAwaiter {
    std::coroutine_handle<Promise> child;
    PromiseBase* parent = nullptr;
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> caller) noexcept
    {
        parent = &caller.promise();
        child.promise().executor = parent->executor;
        child.promise().token = parent->token;
        child.promise().continuation = caller;
        return child;
    }
    T await_resume()
    {
        auto& promise = child.promise();
        if (promise.error)
            std::rethrow_exception(promise.error);
        parent->throwIfCancelled();
        return promise.take();
    }
};

} // namespace detail

template <class T = void>
class [[nodiscard]] Task {
public:
    struct promise_type : detail::ValuePromise<T> {
        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        detail::FinalAwaiter final_suspend() noexcept { return {}; }
        void unhandled_exception() { this->error = std::current_exception(); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept
    {
        if (this != &other) {
            if (handle_)
                handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task()
    {
        if (handle_)
            handle_.destroy();
    }

    // Awaited from another task: runs with the parent's executor and cancellation token.
    detail::TaskAwaiter<promise_type, T> operator co_await() && noexcept { return {handle_}; }

    Handle release() { return std::exchange(handle_, {}); }

private:
    explicit Task(Handle handle) : handle_(handle) {}
    Handle handle_;
};

namespace detail {

template <class T>
struct JoinState {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    std::vector<std::pair<std::coroutine_handle<>, Executor*>> waiters;
    std::vector<std::function<void()>> callbacks;
    CancellationToken token;

    void finish()
    {
        std::vector<std::pair<std::coroutine_handle<>, Executor*>> toResume;
        std::vector<std::function<void()>> toCall;
        {
            std::lock_guard lock(mutex);
            done = true;
            toResume.swap(waiters);
            toCall.swap(callbacks);
        }
        finished.notify_all();
        for (auto& [handle, executor] : toResume)
            resumeOn(executor, handle);
        for (auto& callback : toCall)
            callback();
    }
};

// The frame that drives a spawned task; it destroys itself when the task is done.
struct Detached {
    struct promise_type : PromiseBase {
        Detached get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

template <class T>
Detached drive(Task<T> task, std::shared_ptr<JoinState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            state->value.emplace(co_await std::move(task));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->finish();
}

} // namespace detail

namespace detail {

template <class Handle, class T>
struct JoinAwaiter {
    std::shared_ptr<JoinState<T>> state;
    PromiseBase* caller = nullptr;
    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> handle)
    {
        caller = &handle.promise();
        std::lock_guard lock(state->mutex);
        if (state->done)
            return false;
        state->waiters.emplace_back(handle, caller->executor);
        return true;
    }
    T await_resume()
    {
        caller->throwIfCancelled();
        return Handle(state).result();
    }
};

} // namespace detail

// A running task: it can be cancelled, awaited by other tasks, or waited for by blocking.
template <class T = void>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

    bool valid() const { return state_ != nullptr; }
    void cancel() const
    {
        if (state_)
            state_->token.cancel();
    }
    bool isCancelled() const { return state_ && state_->token.isCancelled(); }
    bool isDone() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }

    // Runs once the task is done, on the thread that finished it (at once when already done).
    void onDone(std::function<void()> callback) const
    {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->done) {
                state_->callbacks.push_back(std::move(callback));
                return;
            }
        }
        callback();
    }

    // Blocks the calling thread; for developer modes and tests whose executors run elsewhere.
    T wait() const
    {
        std::unique_lock lock(state_->mutex);
        state_->finished.wait(lock, [&] { return state_->done; });
        return result();
    }

    // The result of a finished task, or its error rethrown.
    T result() const
    {
        if (state_->error)
            std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>)
            return *state_->value;
    }

    auto operator co_await() const noexcept { return detail::JoinAwaiter<JoinHandle<T>, T>{state_}; }

private:
    std::shared_ptr<detail::JoinState<T>> state_;
};

// Starts a task on an executor; it resumes there after each of its awaits.
template <class T>
JoinHandle<T> spawn(Task<T> task, Executor& executor)
{
    auto state = std::make_shared<detail::JoinState<T>>();
    auto driver = detail::drive(std::move(task), state);
    driver.handle.promise().executor = &executor;
    driver.handle.promise().token = state->token;
    executor.post([handle = driver.handle] { handle.resume(); });
    return JoinHandle<T>(state);
}

namespace detail {

template <class F>
struct RunOnAwaiter {
    using R = std::invoke_result_t<F&>;
    Executor& executor;
    F function;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error{};
    PromiseBase* caller = nullptr;

    bool await_ready() noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> handle)
    {
        caller = &handle.promise();
        executor.post([this, handle] {
            try {
                if constexpr (std::is_void_v<R>)
                    function();
                else
                    value.emplace(function());
            } catch (...) {
                error = std::current_exception();
            }
            resumeOn(caller->executor, handle);
        });
    }
    R await_resume()
    {
        if (error)
            std::rethrow_exception(error);
        caller->throwIfCancelled();
        if constexpr (!std::is_void_v<R>)
            return std::move(*value);
    }
};

// A pause ends when its time is up or, at once, when its task is cancelled; whichever comes
// first resumes the task, the other finds it resumed and does nothing.
struct DelayAwaiter {
    struct Wait {
        std::atomic<bool> resumed{false};
        std::coroutine_handle<> handle;
        MainExecutor* executor = nullptr; // whose clock runs the pause
        Executor* resumeExecutor = nullptr; // where the task resumes
        std::mutex mutex;
        MainExecutor::TimerId timer = 0;
        bool timerArmed = false;
        CancellationToken token;
        CancellationToken::CallbackId registration = 0;

        // Runs on the main executor's thread.
        void resume()
        {
            if (resumeExecutor == executor)
                handle.resume();
            else
                resumeOn(resumeExecutor, handle);
        }
    };

    MainExecutor& executor;
    std::chrono::milliseconds duration;
    PromiseBase* caller = nullptr;
    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> handle)
    {
        caller = &handle.promise();
        if (caller->token.isCancelled())
            return false;
        auto wait = std::make_shared<Wait>();
        wait->handle = handle;
        wait->executor = &executor;
        wait->resumeExecutor = caller->executor;
        wait->token = caller->token;
        const auto timer = executor.postAfter(duration, [wait] {
            if (wait->resumed.exchange(true))
                return;
            {
                std::lock_guard lock(wait->mutex);
                wait->token.removeOnCancel(wait->registration);
            }
            wait->resume();
        });
        {
            std::lock_guard lock(wait->mutex);
            wait->timer = timer;
            wait->timerArmed = true;
        }
        const auto registration = wait->token.onCancel([wait] {
            if (wait->resumed.exchange(true))
                return;
            // Timers belong to the main executor's thread: cancel there, then resume.
            wait->executor->post([wait] {
                {
                    std::lock_guard lock(wait->mutex);
                    if (wait->timerArmed)
                        wait->executor->cancel(wait->timer);
                }
                wait->resume();
            });
        });
        {
            std::lock_guard lock(wait->mutex);
            wait->registration = registration;
            if (wait->resumed.load()) // the time ran out before the callback was noted
                wait->token.removeOnCancel(registration);
        }
        return true;
    }
    void await_resume() { caller->throwIfCancelled(); }
};

struct TokenAwaiter {
    CancellationToken token;
    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> handle) noexcept
    {
        token = handle.promise().token;
        return false;
    }
    CancellationToken await_resume() { return token; }
};

} // namespace detail

// Runs a function on an executor and resumes the awaiting task on its own executor with the
// function's result (or its exception).
//
// g++ 12 miscompiles a lambda written inside a co_await expression when it captures by copy
// something with a destructor (a string, a vector, a shared_ptr): the capture is built in one
// place and destroyed in another, a double free. Such a callable must be a named variable,
// passed as an lvalue (it is copied); captures by reference or of plain values may be inline.
template <class F>
detail::RunOnAwaiter<std::decay_t<F>> runOn(Executor& executor, F&& function)
{
    static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::decay_t<F>>,
                  "runOn: name a callable that captures values with destructors and pass it as an lvalue");
    return {executor, std::forward<F>(function)};
}

// Pauses the awaiting task for a while on the main executor's clock.
inline detail::DelayAwaiter delay(MainExecutor& executor, std::chrono::milliseconds duration)
{
    return {executor, duration};
}

// The awaiting task's cancellation state, without suspending.
inline detail::TokenAwaiter currentToken() { return {}; }

} // namespace korvel
