/*
 * Draws four windows, for program details, support actions, the log and the MQTT connection, and
 * registers them with the registry. Initialize names a window, then Gui runs while it is shown: it
 * begins the ImGui window, draws between the two bound checks and ends it even when nothing was
 * drawn. The console copies new records from the shared log buffer under its mutex and draws from
 * that copy. The connection window starts and stops the shared topic manager and turns its topic
 * list into a tree. Support can delete the saved state and ask the registry to exit.
 */
#include "QV_API_Gui/UtilityWindows.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "QV_API/BuildConfig.h"
#include "QV_API/NetworkTopicManager.h"
#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API_Gui/ControlFrame.h"
#include "QV_API_Gui/ControlInterfaceObjects.h"
#include "QV_API_Gui/ImGuiCompat.h"
#include "QV_API_Gui/SystemOpener.h"

namespace Kelvara {

using GenericUtilities::translate_string_with_context;

namespace {

// The value itself carries nothing; initialising it runs the lambda during static initialisation,
// so the four classes are known to the registry without a call from elsewhere. registerWindowClass
// therefore has to work before main begins.
const bool registered = [] {
    ControlInterfaceObjects::registerWindowClass<AboutWindow>("AboutWindow");
    ControlInterfaceObjects::registerWindowClass<SupportWindow>("SupportWindow");
    ControlInterfaceObjects::registerWindowClass<ConsoleWindow>("ConsoleWindow");
    ControlInterfaceObjects::registerWindowClass<ConnectionWindow>("ConnectionWindow");
    return true;
}();

// The product icon at the top of a window; a blank square without GL.
constexpr float brokerFieldWidth = 220;

void productIcon(ControlInterfaceObjects* owner)
{
    // The entry stays without a texture when there is no owner to ask, and the test below then
    // takes the blank branch.
    imageAssetEntry icon;
    if (owner)
        icon = owner->getImageAsset("product-icon.png");
    // The texture's id is widened to pointer size before it becomes an ImTextureID. The blank
    // square has the same 100 x 100 size, so what follows lands in the same place with or without
    // the icon.
    if (icon.texture)
        ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(icon.texture->id)), ImVec2(100, 100),
                     ImVec2(0, 0), ImVec2(1, 1), ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
    else
        ImGui::Dummy(ImVec2(100, 100));
}

// A full-width button, recorded for tests.
bool wideButton(const char* label)
{
    // A negative width is measured from the right edge, so the button stretches with its window or
    // child.
    const bool pressed = ImGui::Button(label, ImVec2(-1, 0));
    GuiCompat::recordLastItem(label);
    return pressed;
}

// A line of text, recorded under its own text so tests can read what was shown.
void textLine(const std::string& text)
{
    GuiCompat::TextUnformatted(text);
    GuiCompat::recordLastItem(text.c_str());
}

// The next checkbox stays on this line when the room left holds it.
void sameLineIfItFits(const char* label)
{
    // A checkbox is a square as high as a frame, the inner spacing and then its label. With a
    // frame height of 20, a spacing of 4 and a label of 90 it needs 114 pixels, so with 100 left
    // it goes to the next line.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float width = ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + ImGui::CalcTextSize(label).x;
    // The room left on the line can only be measured once the cursor is back on it, so SameLine
    // comes first and NewLine takes it back when the room is too small.
    ImGui::SameLine();
    if (ImGui::GetContentRegionAvail().x < width)
        ImGui::NewLine();
}

// The status line of a window: red for an error.
void statusLine(const StandardWindow& window)
{
    if (window.statusText.empty())
        return;
    // Green when it is not an error. The text goes through "%s" because messages hold paths and
    // system errors, where a percent sign must not be read as a format.
    ImGui::PushStyleColor(ImGuiCol_Text, window.statusIsError ? ImVec4(1, 0, 0, 1) : ImVec4(0, 1, 0, 1));
    ImGui::TextWrapped("%s", window.statusText.c_str());
    ImGui::PopStyleColor();
    GuiCompat::recordLastItem(window.statusText.c_str());
}

} // namespace

void AboutWindow::Initialize() { friendlyName = "About"; }

void AboutWindow::Gui(const std::string& label)
{
    // False for a window whose content is not drawn, such as a collapsed one. ImGui::End below
    // stays outside the condition because ImGui wants one End for each Begin, whatever Begin
    // returned.
    if (windowBegin(label)) {
        windowBoundCheckPre();
        productIcon(owner);
        textLine(QV_API_GUI_APPNAME);
        textLine(fmt::format("Version: {}", QV_API_VERSION_TEXT));
        textLine(fmt::format("Build Type: {}", QV_API_BUILD_TYPE_TEXT));
        textLine(fmt::format("Commit Hash: {}", QV_API_COMMIT_HASH));
        textLine(fmt::format("Major Release Date: {}", QV_API_RELEASE_DATE_TEXT));
        textLine(fmt::format("Development Type: {}", QV_API_DEVELOPMENT_TYPE_TEXT));
        // Wrapped: some languages say it at more length than the window's width.
        const char* licence =
            translate_string_with_context("about", "This software uses libraries from the FFmpeg project under the LGPLv2.1");
        ImGui::TextWrapped("%s", licence);
        GuiCompat::recordLastItem(licence);
        windowBoundCheckPost();
    }
    ImGui::End();
}

void SupportWindow::Initialize()
{
    friendlyName = "Support";
    // Read once: reading a missing setting stores its default, which would write "settings.json"
    // back after the caches were cleared.
    supportAddress = ControlSingleton::GetInstance()->GetAppSetting<std::string>("SUPPORT_EMAIL_ADDRESS",
                                                                                "support@brantel-tolvane.example");
}

void SupportWindow::Gui(const std::string& label)
{
    if (windowBegin(label)) {
        windowBoundCheckPre();
        productIcon(owner);
        if (GuiCompat::Button(translate_string_with_context("support", "Open Logs Directory"))) {
            defaultLogger()->info("Opening Logs directory");
            auto runtime = ControlSingleton::GetInstance();
            // The first known log location, or QV_API_Logs in the application-data folder while
            // none is listed.
            const std::string folder = runtime->logLocations.empty()
                ? (ControlSingleton::appDataDir() / "QV_API_Logs").string()
                : runtime->logLocations.front();
            std::string error;
            // Only a failure to start the opener is reported here. The call does not wait for the
            // program, so an opener that starts and then cannot show the folder leaves no message.
            if (!openFileOrUrl(folder, error)) {
                statusText = fmt::format("Unable to open {}: {}", folder, error);
                statusIsError = true;
                defaultLogger()->error("{}", statusText);
            }
        }
        if (GuiCompat::Button(translate_string_with_context("support", "Clear Caches and Exit")))
            clearCachesAndExit();
        // Wrapped, with the address on its own line when the window is narrow.
        const std::string request = std::string(translate_string_with_context(
                                        "support", "If you have a problem, please send the log files from the logs directory to:"))
            + " " + supportAddress;
        ImGui::TextWrapped("%s", request.c_str());
        GuiCompat::recordLastItem(request.c_str());
        // Drawn after both buttons, so a failure from either one shows in the same frame as the
        // press.
        statusLine(*this);
        windowBoundCheckPost();
    }
    ImGui::End();
}

// Works in a fixed order: stop the writers, delete the files, then ask for the exit. The exit is
// requested only when no deletion failed.
void SupportWindow::clearCachesAndExit()
{
    defaultLogger()->info("clearing Interface Caches");
    // Off before anything is deleted: neither the registry nor the layout may write its file back.
    if (owner)
        owner->savingDisabled = true;
    // GetIO needs a current context, so the check lets this run without one. A null IniFilename
    // stops ImGui from saving the layout by itself, and clearing WantSaveIniSettings withdraws a
    // save it has already asked the program to make.
    if (ImGui::GetCurrentContext()) {
        ImGui::GetIO().IniFilename = nullptr;
        ImGui::GetIO().WantSaveIniSettings = false;
    }
    const std::filesystem::path folder = ControlSingleton::appDataDir();
    std::vector<std::string> failures;
    for (const char* name : {"ControlInterfaceObjects.json", "guiLayout.ini", "settings.json"}) {
        // With an error_code the removal reports instead of throwing, so one failure does not keep
        // the remaining files from being tried. A file that does not exist is no error, and
        // clearing twice succeeds.
        std::error_code ec;
        std::filesystem::remove(folder / name, ec);
        if (ec)
            failures.push_back(fmt::format("{}: {} (error {})", (folder / name).string(), ec.message(), ec.value()));
    }
    if (!failures.empty()) {
        statusText = "Unable to delete ";
        // The separator goes before every entry but the first: two failures read "Unable to delete
        // A; B".
        for (size_t i = 0; i < failures.size(); ++i)
            statusText += (i ? "; " : "") + failures[i];
        statusIsError = true;
        defaultLogger()->error("{}", statusText);
        // Leaves without asking for the exit, so the window stays up and shows which files remain.
        // Saving stays off.
        return;
    }
    // Only sets a flag; the window finishes drawing this frame and the exit is carried out by
    // whoever reads it.
    if (owner)
        owner->exitRequested = true;
}

void ConsoleWindow::Initialize() { friendlyName = "Console"; }

// Brings the window's own copy of the log up to date. It finds how many records arrived since the
// last call from a running count, copies the newest of them and gives each new logger name a
// filter. Gui calls it before it measures or draws anything, since both depend on the result.
void ConsoleWindow::updateAvailableLoggers()
{
    auto runtime = ControlSingleton::GetInstance();
    std::vector<std::string> names;
    {
        // Held only while the shared buffer is scanned and copied. The filters and the trimming
        // below touch only this window's members, and drawing works on the copy, so threads that
        // log do not wait for the GUI.
        std::lock_guard lock(runtime->logBufferMutex);
        const auto& buffer = runtime->logMessages;
        // With recordsSeen at 100, a count of 130 and 50 records in the buffer, the last 30 are
        // fresh. With a count of 400 the difference is 300, but only the 50 still held can be
        // read. A count below recordsSeen makes the whole buffer fresh.
        const uint64_t added = runtime->logMessagesAdded;
        // Records dropped from the buffer before this frame are gone; a buffer emptied by its
        // owner is read afresh.
        const size_t fresh = added >= recordsSeen ? static_cast<size_t>(std::min<uint64_t>(added - recordsSeen, buffer.size()))
                                                  : buffer.size();
        recordsSeen = added;
        const size_t first = buffer.size() - fresh;
        // Names are gathered from all fresh records, also those too old to be copied below, so a
        // logger gets its filter even when none of its lines is shown. The second search keeps a
        // name from being listed twice in one pass.
        for (size_t i = first; i < buffer.size(); ++i)
            if (knownLoggers.count(buffer[i].loggerName) == 0
                && std::find(names.begin(), names.end(), buffer[i].loggerName) == names.end())
                names.push_back(buffer[i].loggerName);
        // Copies no more than the window keeps. Were shownRecords 1000, a burst of 5000 fresh
        // records would copy only the last 1000.
        const size_t copyFrom = buffer.size() - std::min(fresh, shownRecords);
        for (size_t i = copyFrom; i < buffer.size(); ++i)
            recent.push_back(buffer[i]);
    }
    // The oldest lines leave from the front, so recent stays in order of arrival and never ends a
    // pass above shownRecords.
    while (recent.size() > shownRecords)
        recent.pop_front();
    for (const std::string& name : names) {
        knownLoggers.insert(name);
        // A new logger starts out shown; try_emplace leaves an entry that is already there as it
        // is, so a filter switched off stays off.
        loggerFilters.try_emplace(name, true);
    }
    filtersReady = true;
}

float ConsoleWindow::filterPanelWidth() const
{
    // 200, or wider where a logger's name or a button needs more at the window's font.
    const ImGuiStyle& style = ImGui::GetStyle();
    // Each logger is measured as a checkbox row and each fixed text as a button with padding on
    // both sides; the widest one decides.
    float widest = 0;
    for (const std::string& name : knownLoggers)
        widest = std::max(widest, ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + ImGui::CalcTextSize(name.c_str()).x);
    for (const char* text : {"Filters", "Clear All", "Enable All"})
        widest = std::max(widest, ImGui::CalcTextSize(translate_string_with_context("console", text)).x
                                      + 2 * style.FramePadding.x);
    // The child's own padding and scroll bar come on top. With a widest row of 180, a padding of 8
    // and a scroll bar of 14 the panel is 180 + 16 + 14 = 210 wide; a widest row of 150 gives 180,
    // and the minimum of 200 applies.
    return std::max(200.0f, widest + 2 * style.WindowPadding.x + style.ScrollbarSize);
}

WindowExtent ConsoleWindow::leastFirstSize()
{
    // The log lines and the filter list fill the window: room for both and a screenful of lines.
    const ImVec2 work = GuiCompat::mainWorkAreaSize();
    const float em = ImGui::GetFontSize();
    // At a font size of 16 the width asked for is 48 * 16 = 768. In a work area 800 wide the limit
    // is 720, and that is used instead.
    return {std::min(work.x * 0.9f, 48 * em), std::min(work.y * 0.8f, 20 * ImGui::GetFrameHeightWithSpacing())};
}

bool ConsoleWindow::shouldShowMessage(const std::string& loggerName) const
{
    if (!filtersReady)
        return true;
    auto filter = loggerFilters.find(loggerName);
    // A logger without an entry counts as shown, so its records are not hidden for want of a
    // filter.
    return filter == loggerFilters.end() || filter->second;
}

bool ConsoleWindow::passesLevel(int level) const
{
    // The numbers are spdlog's level values and have to stay in step with that enumeration.
    switch (level) {
    case 2: return showInfo;     // info
    case 3: return showWarnings; // warn
    case 4: return showErrors;   // err
    default: return false;       // trace, debug, critical
    }
}

std::vector<std::string> ConsoleWindow::shownLines() const
{
    // Applies the same two tests and the same format as the drawing loop in Gui, so a change to
    // one belongs in the other. It reads only the copy made by the last updateAvailableLoggers and
    // takes no lock.
    std::vector<std::string> lines;
    for (const LogRecord& record : recent)
        if (shouldShowMessage(record.loggerName) && passesLevel(record.level))
            lines.push_back(fmt::format("[QV_API][THREAD: {}][{}]{}", record.threadId, record.loggerName, record.message));
    return lines;
}

void ConsoleWindow::Gui(const std::string& label)
{
    if (windowBegin(label)) {
        windowBoundCheckPre();
        updateAvailableLoggers();
        const float filterWidth = filterPanelWidth();
        // The filter panel gets its width first and the log the rest, less the gap SameLine puts
        // between them: 800 available, 200 for the panel and a gap of 8 leave 592.
        const float areaWidth = ImGui::GetContentRegionAvail().x - filterWidth - ImGui::GetStyle().ItemSpacing.x;
        if (ImGui::BeginChild("ConsoleArea", ImVec2(areaWidth, 0))) {
            GuiCompat::Checkbox(translate_string_with_context("console", "Always Scroll To Latest Message"), &autoScroll);
            GuiCompat::Checkbox(translate_string_with_context("console", "Show Info"), &showInfo);
            sameLineIfItFits(translate_string_with_context("console", "Show Warnings"));
            GuiCompat::Checkbox(translate_string_with_context("console", "Show Warnings"), &showWarnings);
            sameLineIfItFits(translate_string_with_context("console", "Show Errors"));
            GuiCompat::Checkbox(translate_string_with_context("console", "Show Errors"), &showErrors);
            // A child of its own that fills what is left, so the checkboxes above stay in place
            // while the lines scroll.
            if (ImGui::BeginChild("ConsoleView", ImVec2(0, 0), false, ImGuiWindowFlags_AlwaysVerticalScrollbar)) {
                // Set by a record that passes its logger's filter, whether or not its level is
                // shown.
                bool anyPassed = false;
                for (const LogRecord& record : recent) {
                    if (!shouldShowMessage(record.loggerName))
                        continue;
                    anyPassed = true;
                    // Wrapped at the view's edge: long messages stay readable in a narrow window.
                    if (passesLevel(record.level)) {
                        ImGui::PushTextWrapPos(0);
                        GuiCompat::TextUnformatted(fmt::format("[QV_API][THREAD: {}][{}]{}", record.threadId,
                                                               record.loggerName, record.message));
                        ImGui::PopTextWrapPos();
                    }
                }
                // Runs in every drawn frame while the box is ticked, so the view returns to the
                // newest line even after the user scrolls up.
                if (autoScroll && anyPassed)
                    ImGui::SetScrollHereY(0.5f);
            }
            ImGui::EndChild();
        }
        ImGui::EndChild();
        ImGui::SameLine();
        // Drawn after the log, so a filter changed here affects the lines from the next frame on.
        if (ImGui::BeginChild("FilterPanel", ImVec2(filterWidth, 0), true)) {
            ImGui::TextUnformatted(translate_string_with_context("console", "Filters"));
            ImGui::Separator();
            if (wideButton(translate_string_with_context("console", "Clear All")))
                for (auto& filter : loggerFilters)
                    filter.second = false;
            if (wideButton(translate_string_with_context("console", "Enable All")))
                for (auto& filter : loggerFilters)
                    filter.second = true;
            ImGui::Separator();
            // Scrolls apart from the two buttons, which stay reachable however many loggers there
            // are.
            if (ImGui::BeginChild("LoggerFiltersList")) {
                // updateAvailableLoggers adds a filter together with each known name, so the
                // lookup finds an existing entry. For a name without one it would create a filter
                // that is off.
                for (const std::string& name : knownLoggers)
                    GuiCompat::Checkbox(name.c_str(), &loggerFilters[name]);
            }
            ImGui::EndChild();
        }
        ImGui::EndChild();
        windowBoundCheckPost();
    }
    ImGui::End();
}

ConnectionWindow::ConnectionWindow()
{
    const std::string host = ControlSingleton::GetInstance()->GetAppSetting<std::string>("MQTT_BROKER_HOST", "127.0.0.1");
    // Copies at most one character less than the buffer holds, so a longer host is cut. The last
    // byte is not written here and must already be zero to end the text.
    std::strncpy(brokerAddress, host.c_str(), sizeof(brokerAddress) - 1);
}

void ConnectionWindow::Initialize() { friendlyName = "Connections"; }

WindowExtent ConnectionWindow::leastFirstSize()
{
    // Room for the line that shows the connection and for the topic tree below it.
    const ImGuiStyle& style = ImGui::GetStyle();
    // The line has two forms, a lone Connect button or the word "Connected" with a Disconnect
    // button; the wider one is used, so the window need not grow on connecting.
    const float buttons = std::max(ImGui::CalcTextSize(translate_string_with_context("connections_menu", "Connect")).x,
                                   ImGui::CalcTextSize("Connected").x + style.ItemSpacing.x
                                       + ImGui::CalcTextSize(translate_string_with_context("connections_menu", "Disconnect")).x);
    const float line = brokerFieldWidth + style.ItemInnerSpacing.x + ImGui::CalcTextSize("Broker Address").x
        + style.ItemSpacing.x + buttons + 2 * style.FramePadding.x;
    const ImVec2 work = GuiCompat::mainWorkAreaSize();
    // With a line of 488, a padding of 8 and a scroll bar of 14 the width is 518. That beats 30 *
    // 16 = 480 at a font size of 16 and holds unless 90% of the work area is less.
    return {std::min(work.x * 0.9f, std::max(line + 2 * style.WindowPadding.x + style.ScrollbarSize, 30 * ImGui::GetFontSize())),
            std::min(work.y * 0.8f, 100 + 14 * ImGui::GetFrameHeightWithSpacing())};
}

// Groups topics by their first two segments, then by the third, and files them under the fourth.
// "x/y/Motor/arm/speed" becomes the plain name "arm" in class "Motor" of group "x/y", while
// "x/y/Motor/arm[0]/speed" joins the array "arm". The full topic is kept because the values are
// looked up by it.
ConnectionWindow::TopicTree ConnectionWindow::buildTopicTree(const std::vector<std::string>& topics)
{
    TopicTree tree;
    for (const std::string& topic : topics) {
        std::vector<std::string> segments;
        size_t start = 0;
        while (start <= topic.size()) {
            // When no slash is left, find answers npos and the minimum turns that into the end of
            // the text. Empty segments are dropped, so "/x//y" gives "x" and "y".
            const size_t end = std::min(topic.find('/', start), topic.size());
            if (end > start)
                segments.push_back(topic.substr(start, end - start));
            start = end + 1;
        }
        // Shorter topics do not enter the tree: "x/y/Motor/arm" has four segments and is left out.
        // The check also guards the indexes up to 3 used below.
        if (segments.size() < 5)
            continue;
        TopicClass& topicClass = tree[segments[0] + "/" + segments[1]][segments[2]];
        const std::string& name = segments[3];
        const size_t bracket = name.find('[');
        if (bracket == std::string::npos)
            topicClass.names.emplace(name, topic);
        else
            topicClass.arrays[name.substr(0, bracket)].insert(topic);
    }
    return tree;
}

void ConnectionWindow::Gui(const std::string& label)
{
    // Begins the window directly and not through windowBegin, so it has the close button but no
    // horizontal scroll bar.
    if (ImGui::Begin(label.c_str(), &isOpen, 0)) {
        windowBoundCheckPre();
        productIcon(owner);
        ImGui::Separator();
        ImGui::TextUnformatted("MQTT");
        // Narrow enough that the buttons on its line stay inside a window of the default size.
        ImGui::SetNextItemWidth(brokerFieldWidth);
        ImGui::InputText("Broker Address", brokerAddress, sizeof(brokerAddress));
        ImGui::SameLine();
        // May be null. Connect is drawn all the same, because the button is evaluated before the
        // pointer in the condition below, but pressing it then does nothing.
        auto topics = ControlSingleton::GetInstance()->topicManager;
        if (topics && topics->isConnected()) {
            ImGui::TextUnformatted("Connected");
            ImGui::SameLine();
            // The branch was chosen before the press, so the topic list is still drawn in this
            // frame and Connect appears in the next one.
            if (GuiCompat::Button(translate_string_with_context("connections_menu", "Disconnect")))
                topics->deInitialize();
            ImGui::TextUnformatted("Topic List:");
            topicTreeGui();
        } else if (GuiCompat::Button(translate_string_with_context("connections_menu", "Connect")) && topics) {
            // A refused connection has been logged by the topic manager; it is shown here too, and
            // the window offers Connect again.
            try {
                // Both initialize and the error message read the buffer as a C string, so it is
                // made to end within its bounds first.
                brokerAddress[sizeof(brokerAddress) - 1] = 0;
                statusText.clear();
                statusIsError = false;
                // Called from the drawing code, so the frame lasts as long as this call takes.
                topics->initialize(brokerAddress, brokerPort);
            } catch (const std::runtime_error& error) {
                statusText = fmt::format("Cannot connect to {}:{}: {}", brokerAddress, brokerPort, error.what());
                statusIsError = true;
            }
        }
        // The reason of the last refusal, until the next attempt or a connection.
        if (topics && topics->isConnected())
            statusText.clear();
        statusLine(*this);
        windowBoundCheckPost();
    }
    ImGui::End();
}

void ConnectionWindow::topicTreeGui()
{
    // Used without a null check: Gui comes here only after it found a connected topic manager.
    auto topics = ControlSingleton::GetInstance()->topicManager;
    std::vector<std::string> list;
    {
        // Covers only the copying of the list; the tree is built and drawn after the lock is
        // released.
        std::lock_guard lock(topics->topicMutex);
        list = topics->listedTopics();
    }
    // Rebuilt in every drawn frame. Which nodes are open is remembered by ImGui under their ids,
    // so the rebuilding does not close them.
    const TopicTree tree = buildTopicTree(list);
    for (const auto& [group, classes] : tree) {
        // Classes with no plain name are not drawn, and neither is a group made only of them.
        if (std::none_of(classes.begin(), classes.end(), [](const auto& c) { return !c.second.names.empty(); }))
            continue;
        // TreePop belongs only to a node that is open, so a closed one skips both its content and
        // the pop at the end of the loop. The same holds for the levels below.
        const bool groupOpen = ImGui::TreeNode(group.c_str(), "%s", group.c_str());
        GuiCompat::recordLastItem(group.c_str());
        if (!groupOpen)
            continue;
        for (const auto& [className, topicClass] : classes) {
            if (topicClass.names.empty())
                continue;
            // The group is part of the id, so equal class names in two groups are recorded under
            // different names while both show the short one.
            const std::string classId = group + "/" + className;
            const bool classOpen = ImGui::TreeNode(classId.c_str(), "%s", className.c_str());
            GuiCompat::recordLastItem(classId.c_str());
            if (!classOpen)
                continue;
            for (const auto& [name, fullTopic] : topicClass.names) {
                const bool open = ImGui::TreeNode(fullTopic.c_str(), "%s", name.c_str());
                GuiCompat::recordLastItem(fullTopic.c_str());
                if (open) {
                    // Asked for only while the node is open, so closed topics cost no lookup.
                    const std::string value = topics->getLatestTopicMessage(fullTopic, "");
                    ImGui::Text("%s", value.c_str());
                    GuiCompat::recordLastItem(value.c_str());
                    ImGui::TreePop();
                }
            }
            for (const auto& [base, members] : topicClass.arrays) {
                // Three members of "arm" give "arm [3 elements]". The label is also the node's id,
                // so a changed count makes it a different node to ImGui, with its own open state.
                const std::string arrayLabel = fmt::format("{} [{} elements]", base, members.size());
                const bool open = ImGui::TreeNode(arrayLabel.c_str(), "%s", arrayLabel.c_str());
                GuiCompat::recordLastItem(arrayLabel.c_str());
                if (open) {
                    for (const std::string& member : members)
                        ImGui::Text("%s: %s", member.c_str(), topics->getLatestTopicMessage(member, "").c_str());
                    ImGui::TreePop();
                }
            }
            ImGui::TreePop();
        }
        ImGui::TreePop();
    }
}

} // namespace Kelvara
