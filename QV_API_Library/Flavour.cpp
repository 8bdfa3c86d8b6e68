// The only source that differs between the library flavours.
#include "QV_API/Flavour.h"
#include "QV_API/BindingSelfTests.h"



namespace Kelvara {

const char* libraryFlavourWord() { return QV_API_FLAVOUR_WORD; }

#ifdef QV_API_FLAVOUR_MATLAB
int matlabArrayTest2(TQTestObj* objs, int count)
{
    int sum = 0;
    for (int i = 0; i < count; ++i)
        sum += objs[i].n;
    return sum;
}
#endif

} // namespace Kelvara
