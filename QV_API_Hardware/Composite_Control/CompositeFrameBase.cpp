/*
 * Gives the rig classes and status sets their names, each className() forwarding to its own
 * class's static name, and gives the shared internals an empty initialize(), which the rigs'
 * one-argument versions do not override.
 */
#include "QV_API_Hardware/Composite_Control/CompositeFrameBase.h"

namespace Kelvara {

std::string CompositeFrameBase::className() { return staticClassName(); }
CompositeFrameBase::~CompositeFrameBase() = default;
std::string CompositeFrameBase::staticClassName() { return "CompositeFrameBase"; }

CompositeFrameBaseInternals::~CompositeFrameBaseInternals() = default;
void CompositeFrameBaseInternals::initialize() {}

std::string CompositeCommandStatusSet::className() { return staticClassName(); }
std::string CompositeCommandStatusSet::staticClassName() { return "CompositeCommandStatusSet"; }

std::string KTRFramingCommandStatusSet::className() { return staticClassName(); }
std::string KTRFramingCommandStatusSet::staticClassName() { return "KTRFramingCommandStatusSet"; }

} // namespace Kelvara
