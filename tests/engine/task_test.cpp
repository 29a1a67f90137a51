/*
 * Tests the async layer. A serial executor runs posted work one item at a time and in order.
 * Coroutine tasks move work to another executor with runOn, resume on the executor they were
 * spawned on, and carry exceptions to whoever awaits them. Cancellation wakes a pending delay at
 * once and removes its timer. The manual main executor runs timers on virtual time through
 * advance, drain and runUntil, while the Qt executor runs posted and delayed work on the
 * event-loop thread.
 */
#include "engine/async/manual_main_executor.h"
#include "engine/async/qt_main_executor.h"
#include "engine/async/serial_executor.h"
#include "engine/async/task.h"
#include "engine/async/thread_pool_executor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <thread>

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(SerialExecutor, RunsWorkOneAtATimeInPostingOrder)
{
    std::vector<int> order;
    // `running` counts the items running at once; any item that starts while another runs adds an
    // overlap.
    std::atomic<int> running{0}, overlaps{0};
    {
        SerialExecutor executor("test");
        for (int i = 0; i < 200; ++i) {
            executor.post([&, i] {
                if (running.fetch_add(1) != 0)
                    ++overlaps;
                order.push_back(i);
                running.fetch_sub(1);
            });
        }
    } // the destructor finishes queued work
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_EQ(overlaps, 0);
}

// A child task with no suspension point, awaited below to show that it runs on the parent's
// executor.
Task<int> twice(int value) { co_return value * 2; }

Task<int> offMainAndBack(SerialExecutor& worker, std::thread::id& workerThread, std::thread::id& resumedThread)
{
    // The lambda runs on the worker thread; the task then continues on the executor it was spawned
    // on.
    const int a = co_await runOn(worker, [&] {
        workerThread = std::this_thread::get_id();
        return 20;
    });
    resumedThread = std::this_thread::get_id();
    const int b = co_await twice(a); // a child task runs on the parent's executor
    co_return b + 2;
}

TEST(Task, ResumesOnItsOwnExecutorAfterWorkElsewhere)
{
    ManualMainExecutor main;
    SerialExecutor worker("worker");
    std::thread::id workerThread, resumedThread;
    JoinHandle<int> handle = spawn(offMainAndBack(worker, workerThread, resumedThread), main);
    // Spawning on the manual executor only queues the task; it starts when the executor is run.
    EXPECT_FALSE(handle.isDone()); // nothing runs until the main executor does
    ASSERT_TRUE(main.runUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(handle.result(), 42);
    EXPECT_NE(workerThread, std::this_thread::get_id());
    EXPECT_EQ(resumedThread, std::this_thread::get_id());
}

Task<void> failing(SerialExecutor& worker)
{
    co_await runOn(worker, [] { throw std::runtime_error("boom"); });
}

Task<std::string> catching(SerialExecutor& worker)
{
    try {
        co_await failing(worker);
    } catch (const std::runtime_error& error) {
        co_return std::string("caught ") + error.what();
    }
    co_return "nothing";
}

Task<std::size_t> capturingOwnedValues(SerialExecutor& worker)
{
    auto shared = std::make_shared<std::string>(100, 'x');
    // The lambda owns a shared pointer and a 200-character copy, so each call returns 100 + 200 =
    // 300.
    auto work = [shared, copy = std::string(200, 'y')] { return shared->size() + copy.size(); };
    const std::size_t first = co_await runOn(worker, work);
    const std::size_t second = co_await runOn(worker, work); // the named callable is copied each time
    // 300 + 300 plus a use count of 2, the local pointer and the one inside `work`. So the copies
    // runOn made had been released by then.
    co_return first + second + std::size_t(shared.use_count());
}

TEST(Task, NamedCallablesMayOwnWhatTheyCapture)
{
    SerialExecutor worker("worker");
    EXPECT_EQ(spawn(capturingOwnedValues(worker), ThreadPoolExecutor::shared()).wait(), 300u + 300u + 2u);
}

TEST(Task, ErrorsTravelToTheAwaitingTask)
{
    SerialExecutor worker("worker");
    EXPECT_EQ(spawn(catching(worker), ThreadPoolExecutor::shared()).wait(), "caught boom");
    // Without a catch, the error reaches the caller of wait.
    EXPECT_THROW(spawn(failing(worker), ThreadPoolExecutor::shared()).wait(), std::runtime_error);
}

Task<int> loop(MainExecutor& main, int& passes)
{
    for (;;) {
        // Each pass waits 250 ms of executor time, so advancing 1000 ms gives exactly four passes.
        co_await delay(main, 250ms);
        ++passes;
    }
}

Task<int> stopAndJoin(JoinHandle<int> running, bool& sawCancel)
{
    // Cancels the running task, then awaits it; the await rethrows TaskCancelled.
    running.cancel();
    try {
        co_await running;
    } catch (const TaskCancelled&) {
        sawCancel = true;
    }
    co_return 7;
}

TEST(Task, CancellingEndsAPauseAtOnceAndCanBeAwaited)
{
    ManualMainExecutor main;
    int passes = 0;
    JoinHandle<int> live = spawn(loop(main, passes), main);
    // Virtual time: 1000 ms in 250 ms pauses ends four passes, with a fifth pause pending.
    main.advance(1000ms);
    EXPECT_EQ(passes, 4);

    bool sawCancel = false;
    JoinHandle<int> stop = spawn(stopAndJoin(live, sawCancel), main);
    // drain runs ready work without moving the clock, so the loop can only finish if cancelling
    // ends its pending pause.
    main.drain(); // no virtual time passes: the pause must not run to its end
    EXPECT_TRUE(live.isDone());
    EXPECT_TRUE(stop.isDone());
    EXPECT_TRUE(sawCancel);
    EXPECT_EQ(passes, 4); // the cancelled pass never ran
    EXPECT_EQ(stop.result(), 7);
    EXPECT_EQ(main.pendingTimers(), 0u); // the pause's timer went with it
    EXPECT_EQ(main.now(), 1000ms);
}

Task<void> pauseOnce(MainExecutor& main, bool& resumedNormally)
{
    co_await delay(main, 800ms);
    resumedNormally = true;
}

TEST(Task, APauseEndsOnceWhetherTimeOrCancellationComesFirst)
{
    // Cancelled before the pause begins: it does not wait at all.
    {
        ManualMainExecutor main;
        bool resumed = false;
        JoinHandle<void> task = spawn(pauseOnce(main, resumed), main);
        task.cancel();
        main.drain();
        EXPECT_TRUE(task.isDone());
        EXPECT_THROW(task.result(), TaskCancelled);
        EXPECT_FALSE(resumed);
        EXPECT_EQ(main.pendingTimers(), 0u);
    }
    // Cancelled from another thread while paused: woken at once, on the main executor.
    {
        ManualMainExecutor main;
        bool resumed = false;
        JoinHandle<void> task = spawn(pauseOnce(main, resumed), main);
        main.drain();
        // The cancellation comes from another thread, so the wake is posted to the main executor
        // and runUntil has to run it.
        std::thread([&] { task.cancel(); }).join();
        ASSERT_TRUE(main.runUntil([&] { return task.isDone(); }));
        EXPECT_THROW(task.result(), TaskCancelled);
        EXPECT_FALSE(resumed);
        // Moving time past the old timer's due time must not resume or fail the finished task.
        main.advance(1000ms); // the cancelled timer never resumes the finished task
    }
    // Time runs out first: a later cancellation finds nothing to wake.
    {
        ManualMainExecutor main;
        bool resumed = false;
        JoinHandle<void> task = spawn(pauseOnce(main, resumed), main);
        main.advance(800ms);
        EXPECT_TRUE(task.isDone());
        EXPECT_TRUE(resumed);
        // The task has already finished normally, so a late cancel leaves its result as it was.
        task.cancel();
        main.drain();
        EXPECT_NO_THROW(task.result());
    }
}

TEST(ManualMainExecutor, TimersRunInDueOrderAndCanBeCancelled)
{
    ManualMainExecutor main;
    std::vector<int> ran;
    // Timers are posted out of order and one is cancelled. The 100 ms timer adds another due at
    // 150 ms, so by 299 ms only 1 and 15 have run; 3 runs when the clock reaches 300 ms.
    main.postAfter(300ms, [&] { ran.push_back(3); });
    auto cancelled = main.postAfter(200ms, [&] { ran.push_back(2); });
    main.postAfter(100ms, [&] {
        ran.push_back(1);
        main.postAfter(50ms, [&] { ran.push_back(15); });
    });
    main.cancel(cancelled);
    main.advance(299ms);
    EXPECT_EQ(ran, (std::vector<int>{1, 15}));
    main.advance(1ms);
    EXPECT_EQ(ran, (std::vector<int>{1, 15, 3}));
    EXPECT_EQ(main.now(), 300ms);
}

TEST(QtMainExecutor, RunsPostedAndDelayedWorkOnTheEventLoopThread)
{
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QtMainExecutor main;
    std::vector<std::string> ran;
    std::thread::id postedThread;
    // Posted from another thread, but the work must run on the thread that runs app.exec.
    std::thread poster([&] { main.post([&] { postedThread = std::this_thread::get_id(); ran.push_back("posted"); }); });
    poster.join();
    // Cancelled before it is due, so "cancelled" must never appear.
    auto id = main.postAfter(30ms, [&] { ran.push_back("cancelled"); });
    main.cancel(id);
    main.postAfter(60ms, [&] {
        ran.push_back("delayed");
        QCoreApplication::quit();
    });
    // A five-second backstop that quits the loop so the test cannot hang if the delayed work never
    // runs.
    QTimer::singleShot(5000, [] { QCoreApplication::quit(); });
    app.exec();
    EXPECT_EQ(ran, (std::vector<std::string>{"posted", "delayed"}));
    EXPECT_EQ(postedThread, std::this_thread::get_id());
}

} // namespace
} // namespace korvel
