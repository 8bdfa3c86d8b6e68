// The framing rigs (KTR, PZW, DUZUD), their base, the command-set interfaces and the KTR frame
// conversions (offered under their bare names).

%{
#include "QV_API_Hardware/Composite_Control/CompositeFrameBase.h"
#include "QV_API_Hardware/Composite_Control/KTRFraming.h"
#include "QV_API_Hardware/Composite_Control/PZWFraming.h"
#include "QV_API_Hardware/Composite_Control/DUZUD_Framing.h"
%}

// The rigs' internals own their controllers and packages; they stay inside the library.
%ignore Kelvara::KTRFraming::internals;
%ignore Kelvara::PZWFraming::internals;
%ignore Kelvara::DUZUD_Framing::internals;
%rename(updateoverride) Kelvara::CompositeCommandStatusSet::update;

%include "QV_API_Hardware/Composite_Control/CompositeFrameBase.h"
%include "QV_API_Hardware/Composite_Control/KTRFraming.h"
%include "QV_API_Hardware/Composite_Control/PZWFraming.h"
%include "QV_API_Hardware/Composite_Control/DUZUD_Framing.h"
