// The control window: opened and pumped on the calling thread. Its argument list (char**) has no
// Python form: open is called with None for it.

%{
#include "QV_API_Gui/controlGuiInterface.h"
%}

%include "QV_API_Gui/controlGuiInterface.h"
