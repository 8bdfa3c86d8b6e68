// State records: what a running command reports back. The command thread writes them, callers
// read them through CommandStatus::stateInfo(); each record serves its fields as network topics.
#pragma once

#include <memory>
#include <string>

namespace Kelvara {

class CommandStatus;
class NetworkTopicManager;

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
    // Copies every field value of `other`, a record of the same class.
    virtual void copyFieldsFrom(CommandStateInfo& other);
#endif

#ifndef SWIG
protected:
    // Serves field values as "Kelvara/<status alias>/<className>/<field>/get" for one pass.
    // Floats in fixed notation with six decimals, ints in decimal, bools as 0 or 1.
    class FieldServer {
    public:
        FieldServer(CommandStateInfo& record, CommandStatus* status);
        void serve(const char* field, float value);
        void serve(const char* field, int value);
        void serve(const char* field, bool value);

    private:
        void serveText(const char* field, const std::string& value);
        std::shared_ptr<NetworkTopicManager> manager;
        std::string topic;
        size_t prefixLength;
    };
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
#ifndef SWIG
    void copyFieldsFrom(CommandStateInfo& other) override;
#endif
};

} // namespace Kelvara
