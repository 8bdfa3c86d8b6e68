/*
 * Small targets that change a counter, write a log line, throw or raise a signal, so a caller
 * across the language boundary can check each effect.
 */
#include "QV_API/BindingSelfTests.h"

#include <csignal>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "QV_API/ControlSingleton.h"
#include "QV_API/Logging.h"

namespace Kelvara {

TQTestObj::~TQTestObj() = default;

void basicPointerTest(int* p)
{
    if (p)
        ++*p;
}

void basicObjectTest(TQTestObj* obj)
{
    if (!obj)
        return;
    ++obj->n;
    // With n and m both 0, a derived object ends with both at 1, while a plain one fails the cast
    // and gains only n.
    if (auto* derived = dynamic_cast<TQDerivedTestObj*>(obj))
        ++derived->m;
}

void printTestMessage()
{
    ControlSingleton::GetInstance();
    defaultLogger()->info("Test Message");
}

void printTestErrorMessage()
{
    ControlSingleton::GetInstance();
    defaultLogger()->error("Test Message");
}

void printTestErrorThrowMessage()
{
    ControlSingleton::GetInstance();
    throwLoggerError(defaultLogger(), "Fatal Test Error Message. Error Code: {}", 123);
}

int throwTestException()
{
    ControlSingleton::GetInstance();
    defaultLogger()->error("Throwing test error");
    throw std::runtime_error("Throwing test error");
}

int raiseTestSIGSEG()
{
    // Under the default action for SIGSEGV the process ends here.
    std::raise(SIGSEGV);
    return -1;
}

} // namespace Kelvara
