// Round trip of a peer's request on a served "/get" topic until its "/response" arrives, next to
// a bare libmosquitto echo through the same broker. Both use QoS 2 end to end, as the mirror
// does. Reports p50 and p99 of each and the ratio mirror / echo (target: at most 2).
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "LatencyReport.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/NetworkTopicManager.h"
#include "QV_API/Runtime.h"
#include "support/MosquittoBroker.h"
#include "support/MqttPeer.h"

namespace {

using Clock = std::chrono::steady_clock;

qvtest::MosquittoBroker& broker()
{
    static qvtest::MosquittoBroker instance;
    return instance;
}

// A plain libmosquitto client that answers every message on "bench/echo" on "bench/echo/response".
class EchoClient {
public:
    EchoClient()
    {
        mosquitto_lib_init();
        client_ = mosquitto_new(nullptr, true, nullptr);
        mosquitto_message_callback_set(client_, [](mosquitto* m, void*, const mosquitto_message* message) {
            mosquitto_publish(m, nullptr, "bench/echo/response", message->payloadlen, message->payload, 2, false);
        });
        mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
        if (mosquitto_connect(client_, "127.0.0.1", broker().port(), 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_subscribe(client_, nullptr, "bench/echo", 2) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("echo client cannot connect");
    }
    ~EchoClient()
    {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }

private:
    mosquitto* client_;
};

struct RoundTrip {
    std::string topic;
    std::string reply;
    std::vector<double> samples_us;

    bool run(qvtest::MqttPeer& peer)
    {
        const auto start = Clock::now();
        const bool answered = peer.request(topic, "?", reply).has_value();
        samples_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        return answered;
    }
};

// Alternates the two round trips, so load on the machine touches both alike.
void BM_MirrorGetVsBareEcho(benchmark::State& state)
{
    const std::string served = "Kelvara/Bench_commandId_0/MovementCommandPackage/vel_target/get";
    EchoClient echoClient;
    Kelvara::networkMQTTConnect("127.0.0.1", broker().port());
    Kelvara::ControlSingleton::GetInstance()->topicManager->storeCachedTopicMessage(served, "12.5");
    RoundTrip mirror{served, served + "/response", {}};
    RoundTrip echo{"bench/echo", "bench/echo/response", {}};
    {
        qvtest::MqttPeer peer(broker().port());
        peer.subscribe(mirror.reply);
        peer.subscribe(echo.reply);
        if (!mirror.run(peer) || !echo.run(peer)) {
            state.SkipWithError("no answer to the first requests");
            return;
        }
        mirror.samples_us.clear();
        echo.samples_us.clear();
        for (auto _ : state) {
            if (!mirror.run(peer) || !echo.run(peer)) {
                state.SkipWithError("request timed out");
                return;
            }
        }
    }
    Kelvara::networkMQTTDisconnect();
    qvbench::reportLatencyRatio(state, "mirror", mirror.samples_us, "echo", echo.samples_us, 2.0);
}

BENCHMARK(BM_MirrorGetVsBareEcho)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
