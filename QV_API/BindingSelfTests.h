// Free functions and two small classes that let the bindings and the console program prove that
// calls, arguments, objects, logging, errors and signals cross the boundary. They touch no
// hardware and no control system.
#pragma once

#include "QV_API/Export.h"

namespace QV_API_EXPORT Kelvara {

class TQTestObj {
public:
    int n = 0;
    // Virtual so that run-time type checks work.
    virtual ~TQTestObj();
};

class TQDerivedTestObj : public TQTestObj {
public:
    int m = 0;
};

// Adds 1 to *p.
void basicPointerTest(int* p);
// Adds 1 to obj->n, and to its m when obj is a TQDerivedTestObj.
void basicObjectTest(TQTestObj* obj);
// The sum of n over `count` objects stored one after another; only the MATLAB flavour defines it.
int matlabArrayTest2(TQTestObj* objs, int count);
// "Test Message" at info, respectively error, level on the default logger.
void printTestMessage();
void printTestErrorMessage();
// Reports "Fatal Test Error Message. Error Code: 123" through the log-and-throw path.
void printTestErrorThrowMessage();
// Logs "Throwing test error" and throws std::runtime_error with the same text.
int throwTestException();
// Raises SIGSEGV; returns -1 only if the signal returns.
int raiseTestSIGSEG();

} // namespace Kelvara
