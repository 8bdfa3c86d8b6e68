// What the framing rigs' tests share: scripted standard input, log lookups and the Zaber
// emulator's move commands read back in millimetres.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "QV_API/ControlSingleton.h"
#include "support/BoundedWait.h"
#include "support/LogSearch.h"

namespace framingtest {

using namespace std::chrono_literals;
using qvtest::logMessagesContaining;

// Rig operations run several moves (and the column's stall wait): a longer deadline than a
// single command's.
inline constexpr std::chrono::milliseconds kRigDeadline = 90s;
#define QV_RIG(expr) ::qvtest::bounded([&] { return expr; }, #expr, __FILE__, __LINE__, ::framingtest::kRigDeadline)

// Standard input reads `script` while it lives.
class ScriptedInput {
public:
    explicit ScriptedInput(const std::string& script) : text(script), saved(std::cin.rdbuf(text.rdbuf()))
    {
        std::cin.clear();
    }
    ~ScriptedInput()
    {
        std::cin.rdbuf(saved);
        std::cin.clear();
    }

private:
    std::istringstream text;
    std::streambuf* saved;
};

// The number that follows `prefix` in `line`.
inline double numberAfter(const std::string& line, const std::string& prefix)
{
    const auto at = line.find(prefix);
    return at == std::string::npos ? NAN : std::strtod(line.c_str() + at + prefix.size(), nullptr);
}

// Targets of the "move abs" commands in `commands`, converted from microsteps.
inline std::vector<double> moveTargets_mm(const std::vector<std::string>& commands, double mmPerStep = 0.047625e-3)
{
    std::vector<double> out;
    for (const auto& c : commands)
        if (c.rfind("move abs ", 0) == 0)
            out.push_back(std::strtod(c.c_str() + 9, nullptr) * mmPerStep);
    return out;
}

} // namespace framingtest
