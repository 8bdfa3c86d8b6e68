// The bundle through a MATLAB session's life: objects dropped while the library uses them, stale
// handles, null pointers, growing arrays of controllers, and the session ending (the process exits,
// or MATLAB unloads the bundle) while a command runs. Each case runs in a child process of its own
// that loads the bundle with dlopen, as MATLAB does, and passes when the child ends with exit status
// 0 and no signal (a fault in a command thread, or a sanitizer report, ends it otherwise).
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "QV_API_MATLABPackage/BundleCaller.h"
#include "tests/QV_API_MATLABPackage/Definition.h"

namespace {

using namespace qvtest;
namespace fs = std::filesystem;

// A failed check in a child is told on standard error and ends the child with status 2.
#define NEED(cond)                                                                         \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond);        \
            std::fflush(stderr);                                                           \
            std::_Exit(2);                                                                 \
        }                                                                                  \
    } while (0)

std::string errorOf(const Outcome& o)
{
    return o.errors.empty() ? std::string() : o.errors[0].second;
}
bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}
#define NEED_ERROR(outcome, prefix)                                                                         \
    do {                                                                                                    \
        const Outcome o_ = (outcome);                                                                       \
        if (!startsWith(errorOf(o_), prefix)) {                                                             \
            std::fprintf(stderr, "%s:%d: expected %s, got \"%s\"\n", __FILE__, __LINE__, prefix, errorOf(o_).c_str()); \
            std::_Exit(2);                                                                                  \
        }                                                                                                   \
    } while (0)

void pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

constexpr const char* addDeviceInfo = "MF/Kelvara::DeviceController/addDeviceInfo@[Kelvara::DeviceInfo]Ptr#[void]";
constexpr const char* removeDeviceInfo = "MF/Kelvara::DeviceController/removeDeviceInfo@[Kelvara::DeviceInfo]Ptr#[void]";
constexpr const char* addController = "MF/Kelvara::ControlSystem/addDeviceController@[Kelvara::DeviceController]Ptr#[void]";
constexpr const char* initController = "MF/Kelvara::ControlSystem/initializeController@[Kelvara::DeviceController]Ptr#[void]";
constexpr const char* addCommand =
    "MF/Kelvara::ControlSystem/addDeviceCommand@[Kelvara::DeviceInfo]Ptr,[Kelvara::DeviceCommandPackage]Ptr#[Kelvara::CommandStatus]Ptr";
constexpr const char* delay = "MF/Kelvara::ControlSystem/delay@[Kelvara::DeviceInfo]Ptr,[float]#[Kelvara::CommandStatus]Ptr";
constexpr const char* runASync = "MF/Kelvara::CommandStatus/runASync#[bool]";
constexpr const char* runFull = "MF/Kelvara::CommandStatus/runFull#[bool]";
constexpr const char* isBusy = "MF/Kelvara::CommandStatus/isBusy#[bool]";
constexpr const char* isFinished = "MF/Kelvara::CommandStatus/isFinished#[bool]";
constexpr const char* stop = "MF/Kelvara::CommandStatus/stop#[void]";
constexpr const char* waitFinished = "MF/Kelvara::CommandStatus/waitFinished#[void]";
constexpr const char* packageOf = "MF/Kelvara::CommandStatus/commandPackage#[Kelvara::DeviceCommandPackage]Ptr";
constexpr const char* controllerOf = "MF/Kelvara::DeviceInfo/deviceController#[Kelvara::DeviceController]Ptr";
constexpr const char* continuousGet = "DM/?get/Kelvara::DeviceCommandPackage/continuous";

// A control system with a dummy controller and its device, initialised, as a script sets them up.
struct Session {
    Bundle b;
    md::Array system = b.value("A/Kelvara::ControlSystem", {});
    md::Array controller = b.value("A/Kelvara::DummyController", {});
    md::Array device = b.value("A/Kelvara::DummyDeviceInfo", {});

    Session()
    {
        b.run("DM/?set/Kelvara::DummyDeviceInfo/updateDelayTime_S", {device, dbl(0.002)});
        b.run(addDeviceInfo, {controller, device});
        b.run(addController, {system, controller});
        b.run(initController, {system, controller});
    }

    // A movement that runs until it is stopped, started; its package and status.
    std::pair<md::Array, md::Array> startEndless()
    {
        md::Array package = b.value("A/Kelvara::MovementCommandPackage", {});
        b.run("DM/?set/Kelvara::DeviceCommandPackage/continuous", {package, i64(1)});
        b.run("DM/?set/Kelvara::MovementCommandPackage/disp_target", {package, dbl(1000)});
        md::Array status = b.value(addCommand, {system, device, package});
        NEED(asI64(b.value(runASync, {status})) == 1);
        return {package, status};
    }
};

void packageDroppedMidCommand()
{
    Session s;
    auto [package, status] = s.startEndless();
    // MATLAB's clear: the handle goes, the package stays for the command that reads it.
    NEED(s.b.call("D/Kelvara::MovementCommandPackage", {package}).ok());
    pause(50);
    NEED(asI64(s.b.value(isBusy, {status})) == 1);
    md::Array through = s.b.value(packageOf, {status});
    NEED(field(through, "address") == field(package, "address"));
    NEED(asI64(s.b.value(continuousGet, {through})) == 1);
    NEED_ERROR(s.b.call("DM/?get/Kelvara::MovementCommandPackage/disp_target", {package}), "StaleHandle");
    s.b.run(stop, {status});
    s.b.run(waitFinished, {status});
    // Dropped in the order MATLAB happens to pick: the device and the controller are kept while
    // they are registered; once the control system is gone nothing uses them and all are freed,
    // the status with its device and the package after it.
    NEED(s.b.call("D/Kelvara::DummyDeviceInfo", {s.device}).ok());
    NEED(s.b.call("D/Kelvara::DummyController", {s.controller}).ok());
    NEED(asI64(s.b.value(isFinished, {status})) == 1);
    NEED(s.b.call("D/Kelvara::ControlSystem", {s.system}).ok());
    NEED_ERROR(s.b.call(isFinished, {status}), "StaleHandle");
    NEED_ERROR(s.b.call(continuousGet, {through}), "StaleHandle");
}

void unloadWithCommandRunning()
{
    Session s;
    s.startEndless();
    pause(20);
    NEED(s.b.unload() == 0);
}

void exitWithCommandRunning()
{
    Session s;
    s.startEndless();
    pause(20);
    std::exit(0);
}

// What MATLAB dropped but the library still used is released at exit too, after the command.
void exitWithDroppedObjectsInUse()
{
    Session s;
    auto started = s.startEndless();
    for (const auto& [key, handle] : {std::pair{"D/Kelvara::MovementCommandPackage", started.first},
                                      std::pair{"D/Kelvara::DummyDeviceInfo", s.device}, std::pair{"D/Kelvara::DummyController", s.controller}})
        NEED(s.b.call(key, {handle}).ok());
    pause(20);
    NEED(asI64(s.b.value(isBusy, {started.second})) == 1);
    std::exit(0);
}

void staleReadAndWrite()
{
    Session s;
    Bundle& b = s.b;
    // After "D/".
    md::Array v = b.value("A/Kelvara::Vector3D@[float],[float],[float]", {dbl(1), dbl(2), dbl(3)});
    b.run("D/Kelvara::Vector3D", {v});
    NEED_ERROR(b.call("DM/?get/Kelvara::Vector3D/x", {v}), "StaleHandle");
    NEED_ERROR(b.call("DM/?set/Kelvara::Vector3D/x", {v, dbl(9)}), "StaleHandle");
    NEED_ERROR(b.call("MF/Kelvara::Vector3D/IsZero#[bool]", {v}), "StaleHandle");

    // An element, after its array was freed or after it was removed.
    for (bool removed : {false, true}) {
        md::Array objs = b.value("V/Kelvara::TQTestObj/createBySize", {i64(2)});
        md::Array second = b.value("V/Kelvara::TQTestObj/getElem", {objs, i64(1)});
        b.run("DM/?set/Kelvara::TQTestObj/n", {second, i64(5)});
        b.run(removed ? "V/Kelvara::TQTestObj/removeLast" : "V/Kelvara::TQTestObj/delete", {objs});
        NEED_ERROR(b.call("DM/?get/Kelvara::TQTestObj/n", {second}), "StaleHandle");
        NEED_ERROR(b.call("DM/?set/Kelvara::TQTestObj/n", {second, i64(6)}), "StaleHandle");
        if (removed)
            b.run("V/Kelvara::TQTestObj/delete", {objs});
    }

    // After its owner freed it: a package's update package, a device's status and state record.
    md::Array package = b.value("A/Kelvara::MovementCommandPackage", {});
    md::Array update = b.value("MF/Kelvara::DeviceCommandPackage/prepareUpdatePackage#[Kelvara::DeviceCommandPackage]Ptr", {package});
    NEED(asI64(b.value(continuousGet, {update})) == 0);
    b.run("D/Kelvara::MovementCommandPackage", {package});
    NEED_ERROR(b.call(continuousGet, {update}), "StaleHandle");

    md::Array status = b.value(delay, {s.system, s.device, dbl(0)});
    NEED(asI64(b.value(runFull, {status})) == 1);
    md::Array state = b.value("MF/Kelvara::CommandStatus/stateInfo#[Kelvara::CommandStateInfo]Ptr", {status});
    NEED(asDouble(b.value("DM/?get/Kelvara::CommandStateInfo/percentFinished", {state})) >= 0);
    b.run(removeDeviceInfo, {s.controller, s.device});
    b.run("D/Kelvara::DummyDeviceInfo", {s.device});
    NEED_ERROR(b.call(isFinished, {status}), "StaleHandle");
    NEED_ERROR(b.call("DM/?get/Kelvara::CommandStateInfo/percentFinished", {state}), "StaleHandle");
    NEED_ERROR(b.call(controllerOf, {s.device}), "StaleHandle");

    // An address the bundle never handed out.
    md::Array w = b.value("A/Kelvara::Vector3D", {});
    NEED_ERROR(b.call("DM/?get/Kelvara::Vector3D/y", {handle(field(w, "address") + 4, int64_t(field(w, "classID")))}), "UnknownHandle");
}

// A handle struct naming nothing: null for a pointer or shared pointer.
md::Array nullHandle()
{
    return handle(0, 0);
}

// Every key that takes a pointer, called with null for each pointer in turn (everything else as a
// script would give it): refused with "NullArgument" where the library would follow it, and run
// where the library takes null (an error of its own, or a result). The child survives them all.
void nullSweep()
{
    Bundle b;
    const fs::path dir = fs::temp_directory_path() / ("qv_null_sweep_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const Definition definition = bundleDefinition(bundlePath(), dir);
    fs::remove_all(dir);
    const std::set<std::string> keys(definition.keys.begin(), definition.keys.end());
    // Classes without a constructor key, reached through a class derived from them.
    const std::map<std::string, std::string> standIn{{"Kelvara::CommandStatusControlMethods", "Kelvara::CommandStatus"}};
    std::map<std::string, md::Array> made;
    auto object = [&](std::string cls) -> md::Array {
        if (auto s = standIn.find(cls); s != standIn.end())
            cls = s->second;
        if (auto m = made.find(cls); m != made.end())
            return m->second;
        if (!keys.count("A/" + cls))
            return nullHandle();
        return made[cls] = b.value("A/" + cls, {});
    };
    auto valueFor = [&](const std::string& type) -> md::Array {
        if (type == "int" || type == "bool")
            return i64(0);
        if (type == "float")
            return dbl(0);
        if (type == "std::string")
            return text("sweep");
        if (type == "std::function<void(bool)>")
            return text("clib.BrantelControl.Kelvara.noSuchFunction");
        if (auto e = definition.enumerations.find(type); e != definition.enumerations.end())
            return i64(e->second.front().second);
        if (type.rfind("std::__1::shared_ptr<", 0) == 0)
            return nullHandle();
        return object(type);
    };

    int refused = 0, taken = 0;
    for (const std::string& key : definition.keys) {
        const size_t at = key.find('@'), hash = key.rfind('#');
        if (at == std::string::npos || key.find("Ptr", at) == std::string::npos || key.find("Ptr", at) > hash)
            continue;
        std::vector<std::pair<std::string, bool>> params; // type, pointer
        for (size_t from = at + 1; from < hash;) {
            const size_t close = key.find(']', from);
            const size_t end = std::min(key.find(',', close), hash);
            params.emplace_back(key.substr(from + 1, close - from - 1), key.compare(close + 1, end - close - 1, "Ptr") == 0);
            from = end + 1;
        }
        std::vector<md::Array> self;
        if (startsWith(key, "MF/") && !startsWith(key, "MF/static/")) {
            const std::string cls = key.substr(3, key.find('/', 3) - 3);
            md::Array o = object(cls);
            NEED(field(o, "address") != 0);
            self.push_back(o);
        }
        for (size_t i = 0; i < params.size(); ++i) {
            if (!params[i].second)
                continue;
            std::vector<md::Array> inputs = self;
            for (size_t j = 0; j < params.size(); ++j)
                inputs.push_back(j == i ? nullHandle() : valueFor(params[j].first));
            const Outcome o = b.call(key, inputs);
            const bool refusal = startsWith(errorOf(o), "NullArgument");
            (refusal ? refused : taken) += 1;
            // The thirteen that followed a null status.
            if (key.find("/issueCommand@") != std::string::npos && !refusal) {
                std::fprintf(stderr, "null sweep: %s: \"%s\"\n", key.c_str(), errorOf(o).c_str());
                std::_Exit(2);
            }
            // The down-casts answer null.
            if (startsWith(key, "F/Kelvara::As_"))
                NEED(o.ok() && field(o.out(), "address") == 0);
        }
    }
    std::fprintf(stderr, "null sweep: %d pointers refused, %d taken by the library\n", refused, taken);
    NEED(refused >= 13 && refused + taken > 50);
}

// A growing array of controllers moves none of them: the devices registered with its elements
// keep their controller, and commands run through it before and after the growth. An element the
// library uses is kept when MATLAB removes it or deletes the array.
void controllerArrayGrowth()
{
    Bundle b;
    const std::string ops = "V/Kelvara::DeviceController/";
    md::Array system = b.value("A/Kelvara::ControlSystem", {});
    md::Array controllers = b.value(ops + "createBySize", {i64(1)});
    md::Array first = b.value(ops + "getElem", {controllers, i64(0)});
    md::Array device = b.value("A/Kelvara::DummyDeviceInfo", {});
    b.run(addDeviceInfo, {first, device});
    b.run(addController, {system, first});
    b.run(initController, {system, first});
    NEED(asI64(b.value(runFull, {b.value(delay, {system, device, dbl(0)})})) == 1);
    for (int i = 0; i < 40; ++i)
        b.run(ops + "append", {controllers});
    NEED(field(b.value(ops + "getElem", {controllers, i64(0)}), "address") == field(first, "address"));
    NEED(field(b.value(controllerOf, {device}), "address") == field(first, "address"));
    NEED(asI64(b.value(runFull, {b.value(delay, {system, device, dbl(0)})})) == 1);
    // Copies of a controller are refused.
    NEED_ERROR(b.call(ops + "append", {controllers, first}), "CopyRefused");
    NEED_ERROR(b.call(ops + "setElem", {controllers, i64(1), first}), "CopyRefused");

    // The last element, registered and running a command, removed: kept until the library lets go.
    md::Array last = b.value(ops + "getElem", {controllers, i64(40)});
    md::Array other = b.value("A/Kelvara::DummyDeviceInfo", {});
    b.run(addDeviceInfo, {last, other});
    b.run(addController, {system, last});
    b.run(initController, {system, last});
    b.run(ops + "removeLast", {controllers});
    NEED(field(b.value(ops + "updateMDA", {controllers}), "dimensions") == 40);
    NEED(asI64(b.value(runFull, {b.value(delay, {system, other, dbl(0)})})) == 1);

    // The whole array deleted while the control system uses an element: kept as well.
    b.run(ops + "delete", {controllers});
    NEED(asI64(b.value(runFull, {b.value(delay, {system, device, dbl(0.01)})})) == 1);
    NEED(b.call("D/Kelvara::ControlSystem", {system}).ok());
    // Gone with the control system: the elements, and with them the devices' controller.
    NEED_ERROR(b.call("MF/Kelvara::DeviceController/isConnected#[bool]", {first}), "StaleHandle");
    NEED(field(b.value(controllerOf, {device}), "address") == 0);
    NEED(field(b.value(controllerOf, {other}), "address") == 0);
    for (const md::Array& d : {device, other})
        NEED(b.call("D/Kelvara::DummyDeviceInfo", {d}).ok());
}

// Heap bytes in use (what the bundle's tables hold among them).
size_t heapInUse()
{
    return mallinfo2().uordblks;
}

// Calls that make and drop objects, and calls with stale and unknown handles, keep nothing: the
// bundle's tables of handles do not grow with them.
void longSessionKeepsNothing()
{
    Session s;
    Bundle& b = s.b;
    auto round = [&] {
        md::Array v = b.value("A/Kelvara::Vector3D@[float],[float],[float]", {dbl(1), dbl(2), dbl(3)});
        NEED(asDouble(b.value("DM/?get/Kelvara::Vector3D/y", {v})) == 2);
        md::Array package = b.value("A/Kelvara::MovementCommandPackage", {});
        b.value("MF/Kelvara::DeviceCommandPackage/prepareUpdatePackage#[Kelvara::DeviceCommandPackage]Ptr", {package});
        b.run("D/Kelvara::MovementCommandPackage", {package});
        b.run("D/Kelvara::Vector3D", {v});
        NEED_ERROR(b.call("DM/?get/Kelvara::Vector3D/y", {v}), "StaleHandle");
        NEED_ERROR(b.call("DM/?get/Kelvara::Vector3D/y", {handle(field(v, "address") + 8, int64_t(field(v, "classID")))}),
                   "UnknownHandle");
        NEED(asI64(b.value("MF/Kelvara::DeviceInfo/isConnected#[bool]", {s.device})) == 1);
    };
    for (int i = 0; i < 500; ++i)
        round();
    const size_t before = heapInUse();
    for (int i = 0; i < 5000; ++i)
        round();
    const size_t after = heapInUse();
    std::fprintf(stderr, "long session: %zu bytes in use before, %zu after\n", before, after);
#ifndef __SANITIZE_ADDRESS__ // the sanitizer's allocator keeps its own books
    NEED(after < before + 64 * 1024);
#endif
}

struct Case {
    const char* name;
    void (*run)();
};

const Case cases[] = {
    {"a package dropped while its command runs", &packageDroppedMidCommand},
    {"unload with a command running", &unloadWithCommandRunning},
    {"exit with a command running", &exitWithCommandRunning},
    {"exit with dropped objects the command uses", &exitWithDroppedObjectsInUse},
    {"stale reads and writes", &staleReadAndWrite},
    {"null for every pointer parameter", &nullSweep},
    {"a growing array of controllers", &controllerArrayGrowth},
    {"a long session of calls", &longSessionKeepsNothing},
};

// Runs the case in a child and tells how it ended ("" when it exited with status 0).
std::string inChild(const Case& c)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        try {
            c.run();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: %s\n", e.what());
            std::_Exit(3);
        }
        std::exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60 * QV_TEST_TIME_SCALE);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return "did not end within its deadline";
        }
        pause(5);
    }
    if (WIFSIGNALED(status))
        return std::string("ended by signal ") + strsignal(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0)
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    return "";
}

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class BundleLifecycle : public ::testing::TestWithParam<Case> {};

TEST_P(BundleLifecycle, EndsCleanly)
{
    EXPECT_EQ(inChild(GetParam()), "") << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Cases, BundleLifecycle, ::testing::ValuesIn(cases), [](const auto& info) {
    std::string name;
    for (char ch : std::string(info.param.name))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

} // namespace
