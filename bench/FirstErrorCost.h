// The first error of a process against a later one. A child process (fresh, so its first error is
// the process's first) raises two library errors and prints one line: the marker, then resident
// memory growth (KiB) and time (us) of the first error, then of the second.
#pragma once

#include "support/ResidentMemory.h"

#include <chrono>
#include <cstdio>

namespace qvbench {

inline constexpr const char* firstErrorMarker = "FIRST_ERROR_COST";

template <class Raise>
void printFirstAndLaterErrorCost(std::FILE* out, Raise raise)
{
    double figures[4] = {};
    for (int i = 0; i < 2; ++i) {
        const long before = qvtest::residentKiB();
        const auto begin = std::chrono::steady_clock::now();
        raise();
        figures[2 * i + 1] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
        figures[2 * i] = double(qvtest::residentKiB() - before);
    }
    std::fprintf(out, "%s %.0f %.0f %.0f %.0f\n", firstErrorMarker, figures[0], figures[1], figures[2], figures[3]);
    std::fflush(out);
}

} // namespace qvbench
