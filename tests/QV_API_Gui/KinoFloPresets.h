// Texts of Kino Flo preset files as the panel writes them, for the tests to load.
#pragma once

#include <string>
#include <vector>

namespace qvtest {

// A preset of `count` lights, with the given light objects.
inline std::string presetText(const std::string& count, const std::vector<std::string>& lights)
{
    std::string text = "{\n    \"value0\": " + count;
    for (const std::string& l : lights)
        text += ",\n    \"kinoGui\": " + l;
    return text + "\n}\n";
}

inline std::string lightText(const std::string& name, const std::string& address = "10")
{
    return "{\"cereal_class_version\": 0, \"friendlyName\": \"" + name + "\", \"dmxAddr\": " + address
        + ", \"guiid\": 1, \"rgb\": {\"value0\": 1.0, \"value1\": 0.0, \"value2\": 0.0}, \"dmcct\": {\"value0\": 1.0, "
          "\"value1\": 0.0, \"value2\": 0.5}}";
}

} // namespace qvtest
