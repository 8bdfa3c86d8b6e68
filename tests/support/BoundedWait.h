// Waits with a deadline for tests: a condition that never comes or a call that never returns fails
// the test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

namespace qvtest {

using namespace std::chrono_literals;

// Sanitizer runs are several times slower (an error's stack trace alone takes seconds under
// ThreadSanitizer on a busy machine): QV_TEST_TIME_SCALE, when set, stretches the deadline below.
inline std::chrono::milliseconds scaledForThisRun(std::chrono::milliseconds deadline)
{
    static const double scale = [] {
        const char* text = std::getenv("QV_TEST_TIME_SCALE");
        const double value = text ? std::atof(text) : 1.0;
        return value > 1.0 ? value : 1.0;
    }();
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(deadline.count()) * scale));
}

// Generous, so a loaded machine never trips it; a hang still ends well within any test's timeout.
inline const std::chrono::milliseconds kDeadline = scaledForThisRun(15s);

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
// returns its result; a std::runtime_error it raises is raised again here, as a new exception
// with the same text (an exception object shared between threads upsets ThreadSanitizer). A call
// still blocked at the deadline cannot be taken back, so the test process ends at once with a
// message naming the call.
template <typename Call>
auto bounded(Call call, const char* what, const char* file, int line, std::chrono::milliseconds deadline = kDeadline)
    -> decltype(call())
{
    using Result = decltype(call());
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> value;
        std::optional<std::string> error;
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread([outcome, call = std::move(call)]() mutable {
        std::optional<std::string> error;
        try {
            if constexpr (std::is_void_v<Result>) {
                call();
                outcome->value.emplace(true);
            } else {
                outcome->value.emplace(call());
            }
        } catch (const std::exception& raised) {
            error = raised.what();
        } catch (...) {
            error = "an exception not derived from std::exception";
        }
        std::lock_guard lock(outcome->mutex);
        outcome->error = std::move(error);
        outcome->finished = true;
        outcome->done.notify_all();
    }).detach();
    std::unique_lock lock(outcome->mutex);
    if (!outcome->done.wait_for(lock, deadline, [&] { return outcome->finished; })) {
        std::fprintf(stderr, "%s:%d: Failure\nBounded wait: %s did not return within %lld ms\n", file, line, what,
                     static_cast<long long>(deadline.count()));
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
    if (outcome->error)
        throw std::runtime_error(*outcome->error);
    if constexpr (!std::is_void_v<Result>)
        return std::move(*outcome->value);
}

} // namespace qvtest

// QV_BOUNDED(status->waitFinished()): the expression's value, or a failed test after the deadline.
#define QV_BOUNDED(expr) ::qvtest::bounded([&] { return expr; }, #expr, __FILE__, __LINE__)
// QV_WAIT_UNTIL(cond): expects the condition to hold before the deadline.
#define QV_WAIT_UNTIL(cond) EXPECT_TRUE(::qvtest::waitUntil([&] { return static_cast<bool>(cond); })) << "waiting for " #cond
