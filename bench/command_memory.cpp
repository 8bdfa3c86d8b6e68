// What each command keeps once it has ended. A dummy device runs one-shot movements (the target is
// where the device stands, so the command ends inside issueCommand) and then looping movements
// mirrored to the topic manager; each reports the heap (malloc's bytes in use) and resident memory
// it gained per command, after a warm-up that fills what is kept per device or per process (the
// log buffer, the device's last command). The looping run also reports what a command costs late in
// the run against early on (a mirror that grows with every command slows each later one), and what
// is left once the device, and with it every status it kept, is gone. Then the same one-shot run in a
// Python interpreter, as a script drives the module, and what of it Python's own objects keep.
#include "QV_API/CommandPackages.h"
#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/ControlSystem.h"
#include "QV_API/NetworkTopicManager.h"
#include "QV_API_Hardware/dummy_controller/DummyController.h"
#include "support/ResidentMemory.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace Kelvara;
using Clock = std::chrono::steady_clock;

size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Topics of commands (the topic list's own topic aside).
size_t topicCount()
{
    auto manager = ControlSingleton::GetInstance()->topicManager;
    std::lock_guard lock(manager->topicMutex);
    return manager->receivedTopicMessages.size() - manager->receivedTopicMessages.count("Kelvara/TopicList/get");
}

struct Growth {
    size_t heap = heapInUse();
    long resident_KiB = qvtest::residentKiB();
    double heapPer(size_t n) const { return (double(heapInUse()) - double(heap)) / double(n); }
    double residentPer(size_t n) const { return double(qvtest::residentKiB() - resident_KiB) * 1024.0 / double(n); }
};

// Packages are the caller's: made before the measurement, so the figures are what the library keeps.
std::vector<std::unique_ptr<MovementCommandPackage>> makePackages(size_t n, float target)
{
    std::vector<std::unique_ptr<MovementCommandPackage>> packages;
    packages.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        packages.push_back(std::make_unique<MovementCommandPackage>());
        packages.back()->disp_target = (i % 2) ? 0.0f : target;
    }
    return packages;
}

struct Rig {
    ControlSystem& system;
    DummyController controller;
    std::unique_ptr<DummyDeviceInfo> device = std::make_unique<DummyDeviceInfo>();

    explicit Rig(ControlSystem& system) : system(system)
    {
        device->setEnableCommandLogging(false);
        controller.addDeviceInfo(device.get());
        system.addDeviceController(&controller);
        system.initializeController(&controller);
    }
    ~Rig()
    {
        controller.disconnect(true);
        system.removeDeviceController(&controller);
    }
    void run(MovementCommandPackage& package)
    {
        if (!system.addDeviceCommand(device.get(), &package)->runFull())
            std::fprintf(stderr, "a command failed\n");
    }
};

void oneShotMovements(ControlSystem& system)
{
    constexpr size_t warmUp = 2000, measured = 20000;
    Rig rig(system);
    auto warm = makePackages(warmUp, 0.0f);
    auto packages = makePackages(measured, 0.0f);
    for (auto& package : warm)
        rig.run(*package);
    const Growth growth;
    for (auto& package : packages)
        rig.run(*package);
    std::printf("C++, one-shot movements: %.0f heap bytes and %.0f resident bytes kept per command over %zu commands\n",
                growth.heapPer(measured), growth.residentPer(measured), measured);
}

void loopingMovements(ControlSystem& system, size_t measured)
{
    // Each movement runs about 230 passes, every one exchanged with the mirror.
    constexpr size_t warmUp = 20, window = 50;
    auto rig = std::make_unique<Rig>(system);
    auto warm = makePackages(warmUp, 1.0f);
    auto packages = makePackages(measured, 1.0f);
    const size_t topicsBefore = topicCount();
    const Growth beforeAll;
    for (auto& package : warm)
        rig->run(*package);
    const Growth growth;
    double early_s = 0, late_s = 0;
    for (size_t i = 0; i < measured; ++i) {
        const auto start = Clock::now();
        rig->run(*packages[i]);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        if (i < window)
            early_s += took;
        else if (i >= measured - window)
            late_s += took;
    }
    const size_t topicsPerCommand = (topicCount() - topicsBefore) / (warmUp + measured);
    std::printf("C++, looping movements mirrored: %.0f heap bytes and %.0f resident bytes kept per command over %zu "
                "commands (%zu topics each); the last %zu commands took %.2f times as long as the first %zu\n",
                growth.heapPer(measured), growth.residentPer(measured), measured, topicsPerCommand, window,
                late_s / early_s, window);
    rig.reset();
    std::printf("C++, once the device is gone: %zu of its topics left, %.0f heap bytes per command still held\n",
                topicCount() - topicsBefore, beforeAll.heapPer(warmUp + measured));
}

constexpr const char* pythonScript = R"(
import ctypes, gc, sys
import _QV_API_PythonPackage as qv

class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]
libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2

def heap():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd

def resident():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024

system = qv.new_ControlSystem()
controller = qv.new_DummyController()
device = qv.new_DummyDeviceInfo()
qv.DeviceController_addDeviceInfo(controller, device)
qv.ControlSystem_addDeviceController(system, controller)
qv.ControlSystem_initializeController(system, controller)
qv.ControlSystem_muteConsole(system)

def run(n):
    for _ in range(n):
        status = qv.ControlSystem_addDeviceCommand(system, device, qv.new_MovementCommandPackage())
        assert qv.CommandStatus_runFull(status)

run(2000)
gc.collect()
heap_before, resident_before = heap(), resident()
n = 20000
run(n)
gc.collect()
print("QV_COMMAND_MEMORY %.0f %.0f %d" % ((heap() - heap_before) / n, (resident() - resident_before) / n, n), flush=True)
# What of it is Python's own objects (the binding's keep-alive references among them).
import tracemalloc
tracemalloc.start()
traced_before = tracemalloc.get_traced_memory()[0]
run(n)
gc.collect()
print("QV_COMMAND_PYTHON_OBJECTS %.1f" % ((tracemalloc.get_traced_memory()[0] - traced_before) / n), flush=True)
qv.DeviceController_disconnect(controller, True)
)";

void pythonOneShotMovements()
{
    char home[] = "/tmp/qv_bench_command_memory_XXXXXX";
    if (!::mkdtemp(home))
        return;
    const std::string script = std::string(home) + "/commands.py";
    if (FILE* out = std::fopen(script.c_str(), "w")) {
        std::fputs(pythonScript, out);
        std::fclose(out);
    }
    const std::string command = "HOME='" + std::string(home) + "' PYTHONPATH='" QV_BENCH_BINARY_DIR "/python' '" +
                                QV_BENCH_PYTHON + "' '" + script + "' 2>/dev/null";
    bool reported = false;
    if (FILE* child = ::popen(command.c_str(), "r")) {
        char line[4096];
        double heap = 0, resident = 0, objects = 0;
        int n = 0;
        while (std::fgets(line, sizeof line, child)) {
            if (std::sscanf(line, "QV_COMMAND_MEMORY %lf %lf %d", &heap, &resident, &n) == 3) {
                std::printf("Python, one-shot movements: %.0f heap bytes and %.0f resident bytes kept per command over "
                            "%d commands\n",
                            heap, resident, n);
                reported = true;
            }
            if (std::sscanf(line, "QV_COMMAND_PYTHON_OBJECTS %lf", &objects) == 1)
                std::printf("Python, one-shot movements: %.1f bytes of Python objects (tracemalloc) kept per command\n",
                            objects);
        }
        ::pclose(child);
    }
    if (!reported)
        std::printf("Python, one-shot movements: the interpreter gave no figures\n");
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

} // namespace

int main(int argc, char** argv)
{
    const size_t looping = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
    {
        ControlSystem system;
        system.muteConsole();
        oneShotMovements(system);
        loopingMovements(system, looping);
    }
    pythonOneShotMovements();
    return 0;
}
