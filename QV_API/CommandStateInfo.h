// State records: what a running command reports back. The command thread writes them, callers
// read them through CommandStatus::stateInfo(); each record serves its fields as network topics.
#pragma once

#include <string>

namespace Kelvara {

class CommandStatus;

class CommandStateInfo {
public:
    // Progress towards completion, 0 to 1, written by the driver.
    float percentFinished = 0;

    virtual std::string className();
    virtual ~CommandStateInfo();
    // Serves every field as the answer of "Kelvara/<status alias>/<className>/<field>/get".
    virtual void cacheOnNetwork(CommandStatus* status);
    static std::string staticClassName();

#ifndef SWIG
protected:
    // "Kelvara/<status alias>/<className>/"; the status alias is fixed once the command exists.
    std::string topicPrefix(CommandStatus* status);
    void serveField(const std::string& prefix, const char* field, const std::string& value);
#endif
};

class MovementStateInfo : public CommandStateInfo {
public:
    float referencePos = 0;
    float currentTargetPos = 0;
    float currentPos = 0;
    float currentTargetVel = 0;
    float currentVel = 0;
    float currentTargetAcc = 0;
    float currentAcc = 0;
    int signedDir = 0;
    bool homing = false;
    bool isHomed = false;

    std::string className() override;
    void cacheOnNetwork(CommandStatus* status) override;
    static std::string staticClassName();
};

} // namespace Kelvara
