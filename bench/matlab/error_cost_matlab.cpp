// Helper of bench_error_cost: the first library error of a process against a later one, raised
// through the MATLAB bundle loaded with dlopen, as MATLAB loads it. Prints one figure line.
#include "FirstErrorCost.h"
#include "QV_API_MATLABPackage/BundleCaller.h"

#include <cstdio>
#include <exception>

int main()
{
    try {
        qvtest::Bundle bundle;
        bundle.value("F/Kelvara::logLocation@[int]#[std::string]", {qvtest::i64(0)}); // starts the runtime
        qvbench::printFirstAndLaterErrorCost(stdout, [&] {
            if (bundle.call("F/Kelvara::printTestErrorThrowMessage#[void]", {}).ok())
                throw std::runtime_error("the bundle reported no error");
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
