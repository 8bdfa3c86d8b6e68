// A clipboard that keeps every text put on it, in place of the window system's while it lives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "QV_API_Gui/Clipboard.h"

namespace qvtest {

class RecordingClipboard {
public:
    RecordingClipboard() { Kelvara::setClipboard(record); }
    ~RecordingClipboard() { Kelvara::setClipboard(nullptr); }
    RecordingClipboard(const RecordingClipboard&) = delete;
    RecordingClipboard& operator=(const RecordingClipboard&) = delete;

    // Every text copied, oldest first.
    const std::vector<std::string>& texts() const { return record->texts; }

private:
    struct Record : Kelvara::Clipboard {
        std::vector<std::string> texts;
        void setText(const std::string& text) override { texts.push_back(text); }
        std::string text() override { return texts.empty() ? std::string() : texts.back(); }
    };
    std::shared_ptr<Record> record = std::make_shared<Record>();
};

} // namespace qvtest
