#include "QV_API/CommandStatus.h"

#include "QV_API/CommandPackages.h"
#include "QV_API/CommandStateInfo.h"
#include "QV_API/CommandStatus_Internals.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/DeviceController.h"
#include "QV_API/FieldDescription.h"
#include "QV_API/Logging.h"
#include "QV_API/NetworkTopicManager.h"
#include "QV_API/RuntimeInternal.h"

#include <cstring>
#include <stdexcept>

namespace Kelvara {

namespace {
thread_local CommandStatus* commandOfCurrentThread = nullptr;
thread_local const FirstErrorOnThread* firstErrorOfCurrentThread = nullptr;
} // namespace

std::string CommandStatusControlMethods::className() { return staticClassName(); }
std::string CommandStatusControlMethods::staticClassName() { return "CommandStatusControlMethods"; }

CommandStatus::CommandStatus() : internals(std::make_shared<CommandStatus_Internals>(this)) {}
CommandStatus::~CommandStatus()
{
    // Statuses go with their device; their mirrored topics go with them. Never starts a runtime.
    try {
        if (auto runtime = Internal::currentInstance())
            if (auto manager = runtime->topicManager)
                manager->forgetCommandTopics(alias);
    } catch (...) {
    }
}
std::string CommandStatus::className() { return staticClassName(); }
std::string CommandStatus::staticClassName() { return "CommandStatus"; }

int CommandStatus::apiId() { return apiCommandId; }
int CommandStatus::deviceApiId() { return apiDeviceId; }
CommandStateInfo* CommandStatus::stateInfo() { return stateInfo_.get(); }
DeviceCommandPackage* CommandStatus::commandPackage() { return commandPackage_; }
ControlSystem* CommandStatus::controlSystem() { return system; }
DeviceInfo* CommandStatus::deviceInfo() { return device; }
DeviceController* CommandStatus::deviceController() { return device ? device->deviceController() : nullptr; }

std::shared_ptr<CommandStateInfo> CommandStatus::stateSnapshot()
{
    if (!stateInfo_ || !commandPackage_)
        return nullptr;
    std::shared_ptr<CommandStateInfo> copy = commandPackage_->createCommandStateInfo();
    std::lock_guard lock(internals->mutex);
    // Before its first start nothing writes the record, so it is read as it stands.
    copy->copyFieldsFrom(publishedState_ ? *publishedState_ : *stateInfo_);
    return copy;
}

void CommandStatus::adoptPackage()
{
    if (commandPackage_ && !adoptedPackage_)
        adoptedPackage_.reset(commandPackage_);
}

bool CommandStatus::runFull()
{
    if (!initialize())
        return false;
    if (!update(false))
        return false;
    waitFinished();
    return isSuccessful();
}

bool CommandStatus::runASync()
{
    if (!initialize())
        return false;
    return update(false);
}

bool CommandStatus::initialize()
{
    if (!device || !commandPackage_)
        throwLoggerError(defaultLogger(), "Cannot Initialize command status {}: it was not added as a command.", alias);
    DeviceController* controller = device->deviceController();
    if (!controller)
        throwLoggerError(defaultLogger(), "Cannot Initialize command status {}: its device has no controller.", alias);
    {
        // One binding at a time per device: commands started from several threads never share the
        // thread slot, and all but the first of them find it busy.
        std::unique_lock slot = device->lockCommandSlot();
        CommandStatus* previous = device->activeCommand;
        if (previous && !previous->isFinished())
            throwLoggerError(defaultLogger(),
                             "Cannot Initialize command status: a previous command is still running on the device.");
        device->joinCommandThread();
        if (previous && previous != this)
            previous->internals->releaseEnded();
        // Allocated once per status, so publishing a pass never allocates. Only initialize writes
        // the pointer (one at a time per device); readers take it under the status mutex.
        std::shared_ptr<CommandStateInfo> published =
            stateInfo_ && !publishedState_ ? commandPackage_->createCommandStateInfo() : nullptr;
        std::lock_guard lock(internals->mutex);
        if (published)
            publishedState_ = std::move(published);
        device->activeCommand = this;
        // A re-run starts from a clean handshake, so it waits for its own release.
        busy = false;
        cancelled = false;
        failed = false;
        finished = false;
        preUpdateWaiting = false;
        internals->updateSignalled = false;
        internals->stepped = false;
        internals->started = true;
        internals->runContinuous = commandPackage_->continuous;
        internals->mirror.reset();
        internals->failureReason_.clear();
        internals->refused = false;
        // No command thread runs yet: readers see the record as the command starts.
        internals->publishLocked();
    }
    // A controller that was disconnected, and parameters the command cannot run with, are refused
    // like anything a driver refuses.
    bool issued = false;
    if (!controller->isConnected()) {
        controller->refuseCommand(this, fmt::format("controller {} is not connected: initialize it again "
                                                    "(initializeController) before starting command {}",
                                                    controller->alias, alias));
    } else if (device->apiDeviceId != apiDeviceId) {
        controller->refuseCommand(this, fmt::format("Command {} was added for device number {}, which is number {} since "
                                                    "it was initialized again: add a new command",
                                                    alias, apiDeviceId, device->apiDeviceId));
    } else if (const std::string invalid = commandPackage_->invalidParameters(); !invalid.empty()) {
        controller->refuseCommand(this, invalid);
    } else {
        try {
            issued = controller->issueCommand(this);
        } catch (const std::exception& error) {
            internals->keepFailureReason(error.what());
            internals->finishOnce(true);
            throw;
        } catch (...) {
            internals->keepFailureReason("an unknown error");
            internals->finishOnce(true);
            throw;
        }
    }
    // A command that was not started is ended here, so it never wedges its device or its waiters.
    // A refusal reaches the caller with its reason; a command that ran and failed (a one-shot
    // exchange) returns false and keeps its reason.
    if (!issued) {
        bool refusal = false;
        std::string reason;
        {
            std::lock_guard lock(internals->mutex);
            refusal = internals->refused;
            if (internals->failureReason_.empty())
                internals->keepReasonLocked(
                    fmt::format("Command {} was not started by {} (no reason was given)", alias, controller->alias));
            reason = internals->failureReason_;
            internals->finishLocked(true);
        }
        internals->notifyAll();
        if (refusal)
            throw std::runtime_error(reason);
        return false;
    }
    if (internals->runContinuous) {
        waitUpdateReadyOrFinished();
        if (failed)
            return false;
    }
    return true;
}

bool CommandStatus::update(bool steppedPass)
{
    {
        std::unique_lock lock(internals->mutex);
        if (internals->runContinuous)
            internals->waitPassAnnounced(lock);
        internals->updateSignalled = true;
        internals->stepped = steppedPass;
        if (steppedPass)
            preUpdateWaiting = false;
    }
    internals->notifyAll();
    return true;
}

bool CommandStatus::waitUpdateReady()
{
    std::unique_lock lock(internals->mutex);
    internals->waitPassAnnounced(lock);
    return preUpdateWaiting;
}

bool CommandStatus::waitUpdateReadyOrFinished()
{
    waitUpdateReady();
    return true;
}

void CommandStatus::waitFinished()
{
    std::unique_lock lock(internals->mutex);
    internals->notification.wait(lock, [this] { return finished || !internals->started; });
}

void CommandStatus::stop()
{
    std::function<void()> waker;
    {
        std::lock_guard lock(internals->mutex);
        cancelled = true;
        internals->updateSignalled = true;
        waker = internals->stopWaker;
    }
    internals->notifyAll();
    if (waker)
        waker();
}

bool CommandStatus::isBusy() { return busy; }
bool CommandStatus::isFinished() { return finished; }
bool CommandStatus::isCancelled() { return cancelled; }

bool CommandStatus::isSuccessful()
{
    std::lock_guard lock(internals->mutex);
    return finished && !cancelled && !failed;
}

bool CommandStatus::isUpdateStepReady()
{
    bool steppedRun = false;
    bool ready = false;
    {
        std::lock_guard lock(internals->mutex);
        steppedRun = internals->stepped;
        ready = preUpdateWaiting;
    }
    if (!steppedRun)
        throwLoggerError(defaultLogger(), "Unsafe the call isUpdateStepReady() on non-stepped update command. command id: {}",
                         apiCommandId);
    return ready;
}

CommandStatus_Internals::CommandStatus_Internals(CommandStatus* owner) : owner(owner) {}

void CommandStatus_Internals::waitPassAnnounced(std::unique_lock<std::mutex>& lock)
{
    waitUntilReady(lock, [this] { return owner->preUpdateWaiting || owner->finished || !started; }, callerPace);
}

void CommandStatus_Internals::notifyAll()
{
    notifications.fetch_add(1, std::memory_order_release);
    notification.notify_all();
}

namespace {
using std::chrono::microseconds;
using std::chrono::nanoseconds;
// Yielding this long costs little even when nobody answers.
constexpr nanoseconds shortestSpin = microseconds(50);
// Past this a wake-up costs a few percent of the wait at most: not worth a busy core.
constexpr nanoseconds longestSpin = microseconds(1000);
constexpr nanoseconds spinMargin = microseconds(20);
} // namespace

nanoseconds CommandStatus_Internals::HandOffPace::spinBound() const
{
    if (last < nanoseconds(0))
        return shortestSpin;
    const nanoseconds usual = previous < nanoseconds(0) ? last : std::min(last, previous);
    const nanoseconds bound = usual + usual / 2 + spinMargin;
    return bound > longestSpin ? shortestSpin : std::max(bound, shortestSpin);
}

void CommandStatus_Internals::HandOffPace::note(nanoseconds wait)
{
    previous = last;
    last = wait;
}

namespace {

// The raw values of the fields an exchange with the mirror reads: equal bytes, equal exchange.
class ServedFieldBytes : public FieldVisitor {
public:
    explicit ServedFieldBytes(std::vector<unsigned char>& out) : out(out) {}

    void visit(const FieldRef& field) override
    {
        if (field.flags & Field_NotServed)
            return;
        field.withValue([&](auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, EnumView>)
                append(value.get());
            else if constexpr (std::is_arithmetic_v<T>)
                append(value);
            else {
                append(value.size());
                const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
                out.insert(out.end(), bytes, bytes + value.size() * sizeof(value[0]));
            }
        });
    }

    template <typename T> void append(const T& value)
    {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        out.insert(out.end(), bytes, bytes + sizeof(T));
    }

private:
    std::vector<unsigned char>& out;
};

} // namespace

void CommandStatus_Internals::exchangeWithMirror(bool withParameters)
{
    DeviceCommandPackage* package = withParameters ? owner->commandPackage_ : nullptr;
    CommandStateInfo* state = owner->stateInfo_.get();
    std::shared_ptr<NetworkTopicManager> manager = ControlSingleton::GetInstance()->topicManager;
    if (!manager) {
        if (package)
            package->syncFromNetwork(owner);
        if (state)
            state->cacheOnNetwork(owner);
        return;
    }
    // The package's parameters and the state record are exchanged apart: a free-running movement
    // changes its record at every pass, its parameters only when told.
    const uint64_t before = manager->contentVersion();
    const uint64_t ownBefore = NetworkTopicManager::changesOnThisThread();
    if (!mirror)
        mirror = std::make_unique<Mirror>();
    std::vector<unsigned char>& fieldScratch = mirror->fieldScratch;
    std::vector<unsigned char>& stateScratch = mirror->stateScratch;
    fieldScratch.clear();
    ServedFieldBytes packageBytes(fieldScratch);
    if (package)
        package->visitFields(packageBytes);
    stateScratch.clear();
    ServedFieldBytes stateBytes(stateScratch);
    if (state)
        state->visitFields(stateBytes);
    MirrorMemo& memo = mirror->memo;
    const bool sameManager = !memo.manager.owner_before(manager) && !manager.owner_before(memo.manager);
    const bool mirrorAsLeft = memo.valid && sameManager && memo.version == before && memo.alias == owner->alias;
    const bool syncPackage = package && !(mirrorAsLeft && memo.packageFields == fieldScratch);
    const bool serveState = state && !(mirrorAsLeft && memo.stateFields == stateScratch);
    if (!syncPackage && !serveState && mirrorAsLeft)
        return;
    if (syncPackage)
        package->syncFromNetwork(owner);
    if (serveState)
        state->cacheOnNetwork(owner);
    // Remembered only when nobody else changed the mirror meanwhile: what this exchange stored is
    // its own outcome, a message arriving during it brings another exchange next pass. The fields
    // are those the exchange started from, so a value it took from "/set" is served next pass.
    const uint64_t after = manager->contentVersion();
    memo.valid = after - before == NetworkTopicManager::changesOnThisThread() - ownBefore;
    memo.manager = manager;
    memo.version = after;
    memo.alias = owner->alias;
    if (withParameters)
        memo.packageFields.swap(fieldScratch);
    memo.stateFields.swap(stateScratch);
}

void CommandStatus_Internals::serveFinalState()
{
    // Only the loop's own thread reads the record without the mutex; a loop that has not reached
    // its first pass has served nothing, and a one-shot command is never mirrored.
    if (commandOfCurrentThread != owner || !mirror || owner->finished)
        return;
    try {
        exchangeWithMirror(false);
    } catch (...) {
        // The mirror logs its own failures; the command ends all the same.
    }
}

void CommandStatus_Internals::driverCommandPreUpdate()
{
    if (DeviceCommandPackage* package = owner->commandPackage_)
        package->applyPendingUpdatePackage();
    exchangeWithMirror();

    std::unique_lock lock(mutex);
    bool announce = false;
    if (!updateSignalled) {
        owner->preUpdateWaiting = true;
        lock.unlock();
        notifyAll();
        lock.lock();
        waitUntilReady(lock, [this] { return updateSignalled; }, commandPace);
    } else if (!stepped && !owner->preUpdateWaiting) {
        // Free run: the first pass is announced once; later passes go through without a wake-up.
        owner->preUpdateWaiting = true;
        announce = true;
    }
    // A stepped release is taken for this pass only, and the pass is not announced as waiting.
    if (stepped) {
        updateSignalled = false;
        owner->preUpdateWaiting = false;
    }
    lock.unlock();
    if (announce)
        notifyAll();
}

void CommandStatus_Internals::driverCommandPostUpdate()
{
    {
        std::lock_guard lock(mutex);
        publishLocked();
    }
    notifyAll();
}

void CommandStatus_Internals::releaseEnded()
{
    std::unique_ptr<Mirror> memo;
    std::shared_ptr<CommandStateInfo> published;
    {
        std::lock_guard lock(mutex);
        memo = std::move(mirror);
        published = std::move(owner->publishedState_);
    }
}

void CommandStatus_Internals::publishLocked()
{
    if (owner->publishedState_ && owner->stateInfo_)
        owner->publishedState_->copyFieldsFrom(*owner->stateInfo_);
}

CommandStatus* CommandStatus_Internals::commandOfThisThread() { return commandOfCurrentThread; }

void CommandStatus_Internals::setCommandOfThisThread(CommandStatus* status, const FirstErrorOnThread* errors)
{
    commandOfCurrentThread = status;
    firstErrorOfCurrentThread = errors;
}

std::string CommandStatus_Internals::firstErrorOfThisCommandThread()
{
    return firstErrorOfCurrentThread ? firstErrorOfCurrentThread->text() : std::string();
}

bool CommandStatus_Internals::stopUnfinished(const std::string& failureReason)
{
    std::function<void()> waker;
    {
        std::lock_guard lock(mutex);
        if (owner->finished || !started)
            return false;
        if (!failureReason.empty())
            markFailedLocked(failureReason);
        owner->cancelled = true;
        updateSignalled = true;
        waker = stopWaker;
    }
    notifyAll();
    if (waker)
        waker();
    return true;
}

namespace {
// Past this a sleep cannot end in any run of the program (and its clock arithmetic would overflow).
constexpr double unreachableSleep_s = 1e9;
} // namespace

void CommandStatus_Internals::sleepUnlessStopped(double time_s)
{
    if (!(time_s > 0))
        return;
    std::unique_lock lock(mutex);
    auto stopped = [this] { return owner->cancelled.load(); };
    if (time_s >= unreachableSleep_s) {
        notification.wait(lock, stopped);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(time_s));
    notification.wait_until(lock, deadline, stopped);
}

bool CommandStatus_Internals::waitFinishedFor(std::chrono::milliseconds deadline)
{
    std::unique_lock lock(mutex);
    return notification.wait_for(lock, deadline, [this] { return owner->finished || !started; });
}

void CommandStatus_Internals::driverCommandFinished()
{
    releaseHandOver();
    serveFinalState();
    bool alreadyFinished = false;
    {
        std::lock_guard lock(mutex);
        owner->busy = false;
        alreadyFinished = owner->finished;
        if (!alreadyFinished) {
            if (owner->failed && failureReason_.empty())
                keepReasonLocked(unnamedFailureReason());
            publishLocked();
        }
        owner->finished = true;
    }
    if (alreadyFinished) {
        DeviceController* controller = owner->deviceController();
        throwLoggerError(controller ? controller->getLogger() : defaultLogger(),
                         "driverCommandFinished() called for command {} when finished flag already set. (check for "
                         "redundant driverCommandFinished calls)",
                         owner->alias);
    }
    notifyAll();
}

void CommandStatus_Internals::finishOnce(bool markFailed)
{
    releaseHandOver();
    serveFinalState();
    {
        std::lock_guard lock(mutex);
        finishLocked(markFailed);
    }
    notifyAll();
}

void CommandStatus_Internals::releaseHandOver()
{
    // Only before the command is seen finished: from then on its caller may free the package. No
    // other thread finishes a command while the thread that ends it runs.
    if (owner->finished)
        return;
    if (DeviceCommandPackage* package = owner->commandPackage_)
        package->releaseAppliedUpdate();
}

void CommandStatus_Internals::finishLocked(bool markFailed)
{
    if (markFailed)
        owner->failed = true;
    if (owner->failed && failureReason_.empty())
        keepReasonLocked(unnamedFailureReason());
    // Only the command thread may read the record it writes.
    if (!owner->finished && commandOfCurrentThread == owner)
        publishLocked();
    owner->busy = false;
    owner->finished = true;
    // A loop that was started anyway (a driver that refused or raised after starting it) is let
    // go: its next check finds the command not busy and ends, so its thread can be joined.
    updateSignalled = true;
}

std::string CommandStatus_Internals::failureReason()
{
    std::lock_guard lock(mutex);
    return failureReason_;
}

void CommandStatus_Internals::keepFailureReason(const std::string& reason)
{
    std::lock_guard lock(mutex);
    keepReasonLocked(reason);
}

void CommandStatus_Internals::keepReasonLocked(const std::string& reason)
{
    if (failureReason_.empty())
        failureReason_ = reason.empty() ? unnamedFailureReason() : reason;
}

std::string CommandStatus_Internals::unnamedFailureReason() const
{
    // On its own thread, a command that fails without naming why has usually logged it.
    if (commandOfCurrentThread == owner && firstErrorOfCurrentThread && !firstErrorOfCurrentThread->text().empty())
        return firstErrorOfCurrentThread->text();
    return fmt::format("Command {} failed (no reason was given)", owner->alias);
}

void CommandStatus_Internals::refuse(const std::string& reason)
{
    {
        std::lock_guard lock(mutex);
        keepReasonLocked(reason);
        refused = true;
        finishLocked(true);
    }
    notifyAll();
}

void CommandStatus_Internals::fail(const std::string& reason)
{
    {
        std::lock_guard lock(mutex);
        // Nothing else would end a command that no loop runs.
        if (markFailedLocked(reason) && !owner->busy)
            finishLocked(true);
    }
    notifyAll();
}

bool CommandStatus_Internals::markFailedLocked(const std::string& reason)
{
    if (owner->finished || !started)
        return false;
    keepReasonLocked(reason);
    owner->failed = true;
    return true;
}

void CommandStatus_Internals::setStopWaker(std::function<void()> waker)
{
    std::lock_guard lock(mutex);
    stopWaker = std::move(waker);
}

} // namespace Kelvara
