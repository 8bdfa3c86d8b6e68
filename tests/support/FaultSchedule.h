// Which requests a simulator answers badly: the next `times` requests for a command code (any
// code when -1) take a fault; -1 times: every one from now on. The caller holds its own lock.
#pragma once

#include <vector>

namespace qvtest {

template <typename Fault> class FaultSchedule {
public:
    void add(Fault fault, int times, int command) { entries.push_back({fault, times, command}); }
    void clear() { entries.clear(); }

    // The fault for this request, or `none`; counts the request against its entry.
    Fault take(int command, Fault none)
    {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->command != -1 && it->command != command)
                continue;
            const Fault fault = it->fault;
            if (it->times > 0 && --it->times == 0)
                entries.erase(it);
            return fault;
        }
        return none;
    }

private:
    struct Entry {
        Fault fault;
        int times;
        int command;
    };
    std::vector<Entry> entries;
};

} // namespace qvtest
