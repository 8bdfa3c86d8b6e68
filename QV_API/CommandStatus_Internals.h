// The handshake between a command status and its device's command thread. Library-internal:
// drivers call the three driver steps (pre-update, post-update, finish); callers never see it.
// One mutex and one condition variable per status serve every waiter on both sides, so every
// notification wakes all of them and each re-tests its own condition.
#pragma once

#include "QV_API/Export.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QV_API/CommandStatus.h"

namespace QV_API_EXPORT Kelvara {

class FirstErrorOnThread;
class NetworkTopicManager;

class CommandStatus_Internals {
public:
    explicit CommandStatus_Internals(CommandStatus* owner);

    CommandStatus* owner;
    std::condition_variable notification;
    // The caller has released the loop (guarded by mutex).
    bool updateSignalled = false;
    // The last release asked for a single pass (guarded by mutex).
    bool stepped = false;
    std::mutex mutex;

    // Start of a pass (command thread): applies a ready update package, exchanges parameters and
    // state with the network, announces the pass and waits for the caller's release.
    void driverCommandPreUpdate();
    // End of a pass (command thread): publishes the state record for readers, wakes every waiter.
    void driverCommandPostUpdate();
    // Ends the command once: last state published (and served to the mirror, by a loop's thread),
    // not busy, finished, every waiter woken. A second call raises on the controller's logger.
    void driverCommandFinished();

    // Finishes the command unless it already is (marking it failed when asked) and releases a loop
    // still waiting for the caller; never raises. Ends a command that cannot go on: a refusal at
    // the start, an error that reached the command thread's top, a loop that returned without
    // finishing.
    void finishOnce(bool markFailed);

    // Why the command failed: the first reason recorded since it was last initialised, or "" (a
    // copy taken under the mutex; for readers in the library, such as the control window).
    std::string failureReason();
    // Records why the command failed, unless a reason is kept already: the first one wins.
    void keepFailureReason(const std::string& reason);
    // A command that cannot start (caller's thread, inside issueCommand): the reason is kept as a
    // refusal, which initialize raises, and the command ends failed.
    void refuse(const std::string& reason);
    // A command that failed: the reason is kept and the command marked failed. One that no command
    // thread runs (a one-shot command inside issueCommand) is ended at once; a loop ends at its
    // next check. A finished or never started command is left as it is.
    void fail(const std::string& reason);

    // Called by stop() after the flags are set, outside the status mutex, so a command waiting on
    // another condition (the synchronise rendezvous) is woken as well. Set and cleared by the
    // command thread around such a wait.
    void setStopWaker(std::function<void()> waker);

    // Stops the command unless it has finished (shut-down, device removal): a finished command
    // keeps its result. True when it was running and has been stopped. With a reason (a lost port
    // or link), the command is failed as well, in the same step.
    bool stopUnfinished(const std::string& failureReason = {});
    // waitFinished with a deadline; true when the command finished (or was never started).
    bool waitFinishedFor(std::chrono::milliseconds deadline);

    // Sleeps time_s seconds on the command thread, ending early when the command is stopped; a time
    // no run could reach waits for the stop.
    void sleepUnlessStopped(double time_s);

    void notifyAll();

    // How long one side of the hand-off yields the CPU before it sleeps. A sleeping thread pays a
    // wake-up of tens of microseconds, which a stepped pass of a few hundred microseconds (a
    // device exchange or two) would feel in full; so a wait yields for somewhat longer than the
    // partner usually takes to answer (the shorter of its last two answers, so one slow answer
    // does not end the pace), up to a ceiling. A partner slower than that, or one that has not
    // answered yet, gets only a short yield before the wait sleeps: an idle command, or a caller
    // waiting on a slow pass, costs next to no CPU. Guarded by the status mutex.
    class HandOffPace {
    public:
        std::chrono::nanoseconds spinBound() const;
        void note(std::chrono::nanoseconds wait);

    private:
        // Negative: not measured yet.
        std::chrono::nanoseconds last{-1};
        std::chrono::nanoseconds previous{-1};
    };

    // Waits under `lock` until `ready()`, yielding the CPU for the pace's while before it sleeps.
    // While it yields it leaves the mutex to the partner and watches the notification count, so
    // it takes the lock again only after a notification.
    template <class Ready> void waitUntilReady(std::unique_lock<std::mutex>& lock, Ready ready, HandOffPace& pace)
    {
        using namespace std::chrono;
        if (ready())
            return;
        const auto start = steady_clock::now();
        const nanoseconds spin = pace.spinBound();
        uint64_t seen = notifications.load(std::memory_order_acquire);
        lock.unlock();
        for (;;) {
            if (notifications.load(std::memory_order_acquire) != seen) {
                lock.lock();
                if (ready())
                    break;
                seen = notifications.load(std::memory_order_acquire);
                lock.unlock();
            }
            if (steady_clock::now() - start >= spin) {
                lock.lock();
                notification.wait(lock, ready);
                break;
            }
            std::this_thread::yield();
        }
        pace.note(steady_clock::now() - start);
    }

    // Caller side: waits under `lock` until the loop announces a pass start, or the command has
    // ended or was never started.
    void waitPassAnnounced(std::unique_lock<std::mutex>& lock);

    // The command the calling thread runs, when it is a device command thread, and the first error
    // that thread logged (the reason of a command that fails without naming one).
    static CommandStatus* commandOfThisThread();
    static void setCommandOfThisThread(CommandStatus* status, const FirstErrorOnThread* errors = nullptr);
    static std::string firstErrorOfThisCommandThread();

private:
    friend class CommandStatus;
    // The package's continuous flag as issued, so update() does not read a flag that an applied
    // update package may be rewriting on the command thread.
    bool runContinuous = false;
    // initialize() has bound the command; before that every wait returns at once (guarded by mutex).
    bool started = false;
    std::function<void()> stopWaker;
    // Why the command failed, and whether that was a refusal at its start (guarded by mutex).
    std::string failureReason_;
    bool refused = false;
    // How fast the command thread answers the callers, and the callers the command thread.
    HandOffPace callerPace;
    HandOffPace commandPace;
    // Counts notifyAll calls, so a yielding wait sees one without taking the mutex.
    std::atomic<uint64_t> notifications{0};

    // Copies the state record into the published copy; the mutex is held.
    void publishLocked();
    // The mutex is held for these.
    void keepReasonLocked(const std::string& reason);
    void finishLocked(bool markFailed);
    // False for a finished or never started command, which is left as it is.
    bool markFailedLocked(const std::string& reason);
    // What a command that ends failed without a reason is given.
    std::string unnamedFailureReason() const;

    // Exchanges the package's parameters (syncFromNetwork) and the state record (cacheOnNetwork)
    // with the network mirror, each unless its last exchange would have the same outcome: nobody
    // else has changed the mirror since then (nor during it), nor have that part's served fields,
    // nor the status's alias. Without `withParameters`, the state record alone. Command thread only.
    void exchangeWithMirror(bool withParameters = true);
    // As a loop's command ends, on its thread: the record it ends with is served, since a pass
    // serves the record only at its start. Nothing for a command that never served the mirror.
    void serveFinalState();
    struct MirrorMemo {
        bool valid = false;
        // Held weakly: a later manager never passes for this one, even at the same address.
        std::weak_ptr<NetworkTopicManager> manager;
        // The mirror's version after the last exchange.
        uint64_t version = 0;
        std::string alias;
        std::vector<unsigned char> packageFields;
        std::vector<unsigned char> stateFields;
    };
    // Made at a loop's first exchange and let go once the command has ended, so a status keeps
    // none of it for the device's lifetime (most commands never loop).
    struct Mirror {
        MirrorMemo memo;
        std::vector<unsigned char> fieldScratch;
        std::vector<unsigned char> stateScratch;
    };
    std::unique_ptr<Mirror> mirror;

    // Lets go of what only a running command uses, once it has ended and its thread has been
    // joined (a later command of the device starts): the copy of the state record published for
    // readers (who read the record itself from then on: nothing writes it any more) and the
    // mirror's memo. What a caller can still reach (the record, the result, the reason, the
    // package) stays. Caller's thread, with the device's command slot held.
    void releaseEnded();
    // The package's hand-over copy, as the command ends (before it is marked finished).
    void releaseHandOver();
};

} // namespace Kelvara
