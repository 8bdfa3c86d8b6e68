// Waits with a deadline for tests: a condition that never comes or a call that never returns fails
// the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace qvtest {

using namespace std::chrono_literals;

// Generous, so a loaded machine or a sanitizer build never trips it; a hang still ends well
// within any test's timeout.
inline constexpr std::chrono::milliseconds kDeadline = 15s;

// Polls `condition` until it holds or the deadline passes; true when it held.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds deadline = kDeadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// Runs a call that may block for ever (a status wait, initialize, runFull) on a helper thread and
// returns its result, rethrowing its exception. A call still blocked at the deadline cannot be
// taken back, so the test process ends at once with a message naming the call.
template <typename Call>
auto bounded(Call call, const char* what, const char* file, int line, std::chrono::milliseconds deadline = kDeadline)
    -> decltype(call())
{
    using Result = decltype(call());
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(call));
    std::future<Result> result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(deadline) != std::future_status::ready) {
        std::fprintf(stderr, "%s:%d: Failure\nBounded wait: %s did not return within %lld ms\n", file, line, what,
                     static_cast<long long>(deadline.count()));
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
    return result.get();
}

} // namespace qvtest

// QV_BOUNDED(status->waitFinished()): the expression's value, or a failed test after the deadline.
#define QV_BOUNDED(expr) ::qvtest::bounded([&] { return expr; }, #expr, __FILE__, __LINE__)
// QV_WAIT_UNTIL(cond): expects the condition to hold before the deadline.
#define QV_WAIT_UNTIL(cond) EXPECT_TRUE(::qvtest::waitUntil([&] { return static_cast<bool>(cond); })) << "waiting for " #cond
