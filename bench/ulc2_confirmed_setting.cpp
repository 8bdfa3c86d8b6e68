// One confirmed ULC2 setting (set datagram, confirmation request, confirmation) through the
// controller, next to bare exchanges on a connected UDP socket against the same peer on
// 127.0.0.1: a request/reply of one 8-byte datagram each way, and the setting's own three
// datagrams sent and received with plain calls. The first ratio is the whole setting over one
// round trip; the second is the controller's own cost (drain, turn-taking, matching, deadline).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/metaphase_led_controller/ULC2Controller.h"
#include "bench/LatencyReport.h"
#include "support/Ulc2Peer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double targetRatio = 1.3;

struct Rig {
    qvtest::Ulc2Peer peer;
    Kelvara::ControlSystem system;
    Kelvara::ULC2Controller controller;
    Kelvara::ExoLight2DeviceInfo channel;
    int bareFd = -1;

    Rig()
    {
        controller.ipAddress = "127.0.0.1";
        controller.localUdpPort = peer.port();
        channel.driveMode = Kelvara::ExoLightDriveMode_Voltage;
        controller.addDeviceInfo(&channel);
        system.addDeviceController(&controller);
        system.initializeDevices();

        bareFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(peer.port()));
        ::connect(bareFd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ~Rig()
    {
        ::close(bareFd);
        system.unInitialize();
    }

    bool confirmedSetting(int volts) { return Kelvara::sendCommand(&controller, 1, 0xD9, 0xD8, volts); }
    bool bareTrip()
    {
        const uint8_t request[8] = {0x00, 0x08, 0x00, 0xD8, 0x00, 0x00, 0x00, 0x00};
        uint8_t reply[64];
        return ::send(bareFd, request, sizeof request, 0) == 8 && ::recv(bareFd, reply, sizeof reply, 0) == 8;
    }
    bool bareSetting(int volts)
    {
        const uint8_t set[8] = {0x00, 0x08, 0x00, 0xD9, 0x00, 0x00, 0x00, uint8_t(volts)};
        return ::send(bareFd, set, sizeof set, 0) == 8 && bareTrip();
    }
};

// The kinds interleaved against the same peer in the same run, so the ratios compare like with like.
void BM_ConfirmedSettingOverBareExchanges(benchmark::State& state)
{
    Rig rig;
    std::vector<double> setting_us, trip_us, bareSetting_us;
    int volts = 0;
    for (auto _ : state) {
        volts = (volts + 1) % 4;
        const auto t0 = Clock::now();
        const bool a = rig.confirmedSetting(volts);
        const auto t1 = Clock::now();
        const bool b = rig.bareTrip();
        const auto t2 = Clock::now();
        const bool c = rig.bareSetting(volts);
        const auto t3 = Clock::now();
        if (!a || !b || !c)
            state.SkipWithError("no confirmation");
        setting_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        trip_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        bareSetting_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    }
    qvbench::reportLatencyRatio(state, "confirmed_setting", setting_us, "bare_request_reply", trip_us, targetRatio);
    const double p50 = qvbench::percentile_us(setting_us, 0.5) / qvbench::percentile_us(bareSetting_us, 0.5);
    const double p99 = qvbench::percentile_us(setting_us, 0.99) / qvbench::percentile_us(bareSetting_us, 0.99);
    state.counters["bare_setting_p50_us"] = qvbench::percentile_us(bareSetting_us, 0.5);
    state.counters["ratio_over_bare_setting_p50"] = p50;
    state.counters["ratio_over_bare_setting_p99"] = p99;
    std::printf("confirmed_setting / bare_setting (same datagrams, plain calls): p50 %.2f, p99 %.2f, target <= %.1f\n",
                p50, p99, targetRatio);
}

BENCHMARK(BM_ConfirmedSettingOverBareExchanges)->Iterations(20000);

} // namespace

BENCHMARK_MAIN();
