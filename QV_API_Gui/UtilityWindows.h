// The plain windows the menus open: About, Support, Console and Connections (MQTT). Each can be
// opened any number of times and holds no device or connection state of its own. GUI thread only.
#pragma once

#include "QV_API/Export.h"

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "QV_API/ControlSingleton.h"
#include "QV_API_Gui/StandardWindow.h"

namespace QV_API_EXPORT Kelvara {

class AboutWindow : public StandardWindow {
public:
    void Initialize() override;
    void Gui(const std::string& label) override;
};

class SupportWindow : public StandardWindow {
public:
    void Initialize() override;
    void Gui(const std::string& label) override;
    // Switches saving off, deletes the three cache files and asks the program to end. A file that
    // cannot be deleted is reported (status line and log) and the program stays open.
    void clearCachesAndExit();

private:
    std::string supportAddress;
};

class ConsoleWindow : public StandardWindow {
public:
    // The newest records the console shows.
    static constexpr size_t shownRecords = 500;

    bool autoScroll = true;
    bool showErrors = true;
    bool showWarnings = true;
    bool showInfo = true;
    std::map<std::string, bool> loggerFilters;
    std::set<std::string> knownLoggers;
    bool filtersReady = false;

    void Initialize() override;
    void Gui(const std::string& label) override;
    WindowExtent leastFirstSize() override;
    // Takes the records added to the log buffer since the last call: their logger names, and the
    // newest of them into the console's own copy of the last records.
    void updateAvailableLoggers();
    bool shouldShowMessage(const std::string& loggerName) const;
    // The lines the console shows now, oldest first.
    std::vector<std::string> shownLines() const;

private:
    bool passesLevel(int level) const;
    // The filter list's width: its names and buttons at the window's font.
    float filterPanelWidth() const;
    std::deque<LogRecord> recent;
    uint64_t recordsSeen = 0;
};

class ConnectionWindow : public StandardWindow {
public:
    char brokerAddress[512] = {};
    int32_t brokerPort = 1883;

    // One topic of the tree: a plain parameter (name and full topic) or an array element group.
    struct TopicClass {
        std::set<std::pair<std::string, std::string>> names;
        std::map<std::string, std::set<std::string>> arrays;
    };
    // group ("root/alias") -> class -> its names and arrays.
    using TopicTree = std::map<std::string, std::map<std::string, TopicClass>>;
    static TopicTree buildTopicTree(const std::vector<std::string>& topics);

    ConnectionWindow();
    void Initialize() override;
    void Gui(const std::string& label) override;
    WindowExtent leastFirstSize() override;

private:
    void topicTreeGui();
};

} // namespace Kelvara
