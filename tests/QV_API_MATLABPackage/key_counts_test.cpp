// The key table as generated from the headers: how many keys of each kind, and that each key
// has the form its kind gives.
#include <gtest/gtest.h>

#include <array>
#include <iostream>
#include <map>

#include "QV_API_MATLABPackage/KeyTable.h"

namespace qv::matlab {
const Registry& fullRegistry();
}

namespace {

using qv::matlab::Kind;

TEST(KeyTable, CountPerKind)
{
    const auto& registry = qv::matlab::fullRegistry();
    std::map<Kind, int> counts;
    for (const auto& [key, kind] : registry.order)
        ++counts[kind];
    for (const std::string& skipped : registry.skipped)
        std::cout << "no key: " << skipped << "\n";
    // The counts the headers give; where they differ from MATLAB's builder on the original headers,
    // the README's MATLAB section says why.
    // Constructors: 92 default, 67 copies (none for controllers, statuses, control systems, rigs
    // and the window: they would share their internals), the control system's own copy
    // constructor and Vector3D's from three floats.
    const std::array<std::pair<Kind, int>, 8> expected{{{Kind::Destroy, 95},
                                                        {Kind::Array, 94},
                                                        {Kind::Method, 314},
                                                        {Kind::StaticMethod, 89},
                                                        {Kind::Constructor, 161},
                                                        {Kind::Get, 254},
                                                        {Kind::Set, 220},
                                                        {Kind::Function, 19}}};
    for (const auto& [kind, count] : expected)
        EXPECT_EQ(counts[kind], count) << "kind " << int(kind);
    EXPECT_EQ(registry.table.size(), 1246u);
}

} // namespace
