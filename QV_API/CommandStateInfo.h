// State records: what a running command reports back. The command thread writes them, callers
// read them through CommandStatus::stateInfo(); each record serves its fields as network topics.
// A record's fields are described once, in visitFields (see FieldDescription.h): a family record
// overrides className, staticClassName and visitFields, and nothing else.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>

#ifndef SWIG
#include "QV_API/FieldDescription.h"
#endif

namespace QV_API_EXPORT Kelvara {

class CommandStatus;

class CommandStateInfo {
public:
    // Progress towards completion, 0 to 1, written by the driver.
    float percentFinished = 0;

    virtual std::string className();
    virtual ~CommandStateInfo();
    // Serves every described field (except those marked Field_NotServed) as the answer of
    // "Kelvara/<status alias>/<className>/<field>/get": floats in fixed notation with six
    // decimals, ints in decimal, bools as 0 or 1, texts as they are, one topic per list element.
    // Like syncFromNetwork, left out of a pass where neither the fields nor the mirror changed.
    virtual void cacheOnNetwork(CommandStatus* status);
    static std::string staticClassName();
#ifndef SWIG
    // Copies every field value of `other`, a record of the same class (of another class: the
    // fields both have). The pairs of fields are worked out on the first call for a source and
    // reused, so the command thread can publish its record on every pass. Calls on one record
    // must not overlap.
    virtual void copyFieldsFrom(CommandStateInfo& other);
    // Names each field, base class first.
    virtual void visitFields(FieldVisitor& v);

private:
    FieldCopyPlan copyPlan;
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
    static std::string staticClassName();
#ifndef SWIG
    void visitFields(FieldVisitor& v) override;
#endif
};

} // namespace Kelvara
