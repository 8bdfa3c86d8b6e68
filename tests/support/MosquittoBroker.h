// A private mosquitto broker for one test fixture: /usr/sbin/mosquitto on 127.0.0.1 at a free
// port, from a generated config, ended by its pid. It can be killed and started again on the
// same port, to test what clients do when the broker goes away. The broker is killed when the
// thread that started it ends, so start it from a thread that outlives it (the test's own).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace qvtest {

class MosquittoBroker {
public:
    // Starts at once and returns when the broker accepts connections (throws otherwise).
    // With allowAnonymous false every client without credentials is refused at CONNACK.
    explicit MosquittoBroker(bool allowAnonymous = true);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    int port() const { return port_; }
    bool running() const { return pid_ > 0; }

    // Starts it again on the same port after kill() or stop().
    void start();
    // SIGKILL: clients see their connection drop without a goodbye.
    void kill();
    // SIGTERM, then SIGKILL when it has not ended within two seconds.
    void stop();
    // What the broker wrote to its standard output and error.
    std::string log() const;

    // A loopback port with nothing listening at the moment of the call.
    static int freePort();

private:
    void writeConfig();
    // What the broker wrote since it was last started.
    std::string startLog() const;
    void waitUntilAccepting();
    void reap(int signal);

    bool allowAnonymous_;
    int port_;
    pid_t pid_ = -1;
    std::filesystem::path dir_;
    size_t logStart_ = 0;
};

} // namespace qvtest
