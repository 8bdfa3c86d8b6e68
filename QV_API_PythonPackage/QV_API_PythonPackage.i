// The Python extension module _QV_API_PythonPackage: flat functions over the public API of
// namespace Kelvara (one per constructor, destructor, method and member accessor), the list types
// and the module constants.
//
// Each device family has its own interface file, %included at the end of this one. To expose a
// further family, write <family>.i beside these (its headers in a %{ %} block for the compiler
// and %included for SWIG, %ignore for what Python must not reach) and add its %include line to
// the list at the end; the ownership, error and threading rules of this file then apply to it.

// threads="1": the interpreter lock is released around every library call (qv::withoutGil), so
// blocking calls (runFull, waitFinished) let other Python threads run.
%module(threads="1") QV_API_PythonPackage

%{
#include <new>
#include <stdexcept>

#include <exception>

namespace qv {
// Runs `call` without the interpreter lock. A call that returns once the interpreter is shutting
// down (a daemon thread waiting in runFull when the script ends) has its thread ended by
// pthread_exit as it takes the lock back, which unwinds the thread. So the lock is taken back
// here, in a plain function after any error of the call has been caught, never in a destructor:
// an unwinding that starts in one (implicitly noexcept) ends the process in std::terminate.
template <class Call>
void withoutGil(Call&& call)
{
    PyThreadState* saved = PyEval_SaveThread();
    std::exception_ptr error;
    try {
        call();
    } catch (...) {
        error = std::current_exception();
    }
    PyEval_RestoreThread(saved);
    if (error)
        std::rethrow_exception(error);
}
} // namespace qv

// In a catch-all handler: the unwinding that ends a thread (not a C++ exception, so no current
// exception) is passed on. It is told apart without binding a reference to its exception object,
// which is null.
#define QV_PASS_THREAD_END if (!std::current_exception()) throw;
%}

// Library errors become RuntimeError with their text. The call runs without the interpreter lock
// (SWIG's own release is turned off below: it takes the lock back in a destructor).
%define QV_CALL(ACTION)
    try {
        qv::withoutGil([&] { ACTION });
    } catch (const std::runtime_error& e) {
        SWIG_exception_fail(SWIG_RuntimeError, e.what());
    } catch (...) {
        QV_PASS_THREAD_END
        SWIG_exception_fail(SWIG_RuntimeError, "Unknown exception");
    }
%enddef

%nothreadallow;

// Doc comments of the public headers, generated at build time, after the signature of each
// constructor and method (every overload's, with the parameters' types).
%feature("autodoc", "1");
%include "docstrings.i"
%include "ownership.i"
%include "results.i"

// Members of class type (a byte vector, a shared pointer) are set from a reference: None is refused
// with ValueError instead of being copied from a null pointer.
%naturalvar;

%include "std_string.i"
%include "std_vector.i"

// The list types raise their own IndexError and StopIteration; a size the vector cannot hold
// (reserve, resize, assign or insert with a huge count) becomes MemoryError instead of ending
// the interpreter.
%define QV_LIST_SIZE_ERRORS
    try {
        $action
    } catch (const std::length_error& e) {
        SWIG_exception_fail(SWIG_MemoryError, e.what());
    } catch (const std::bad_alloc& e) {
        SWIG_exception_fail(SWIG_MemoryError, e.what());
    }
%enddef
%exception {
    QV_LIST_SIZE_ERRORS
}

// std::vector's own calls trust their caller: on an empty list, or at a position outside it (past
// its end, or an iterator of another list), they would read or free memory that is not there.
%define QV_LIST_CHECK(T, NAME, valid, what)
%exception std::vector<T>::NAME {
    if (!(valid))
        SWIG_exception_fail(SWIG_IndexError, "in method '$symname', " what);
    QV_LIST_SIZE_ERRORS
}
%enddef
%define QV_LIST_CHECKS(T)
QV_LIST_CHECK(T, front, !arg1->empty(), "the list is empty")
QV_LIST_CHECK(T, back, !arg1->empty(), "the list is empty")
QV_LIST_CHECK(T, pop_back, !arg1->empty(), "the list is empty")
QV_LIST_CHECK(T, %arg(erase(iterator)), %arg(arg1->begin() <= arg2 && arg2 < arg1->end()),
              "position outside the list")
QV_LIST_CHECK(T, %arg(erase(iterator, iterator)),
              %arg(arg1->begin() <= arg2 && arg2 <= arg3 && arg3 <= arg1->end()), "position outside the list")
QV_LIST_CHECK(T, insert, %arg(arg1->begin() <= arg2 && arg2 <= arg1->end()), "position outside the list")
%enddef
QV_LIST_CHECKS(int)
QV_LIST_CHECKS(float)
%template(IntVector) std::vector<int>;
%template(FloatVector) std::vector<float>;

%exception {
    QV_CALL($action)
}

// Never offered to Python: the test classes of the MATLAB binding, internals of the command
// handshake, the controllers' own steps (the control system calls them) and the packages' factory
// and copy steps.
%ignore Kelvara::TQTestObj;
%ignore Kelvara::TQDerivedTestObj;
%ignore Kelvara::basicPointerTest;
%ignore Kelvara::basicObjectTest;
%ignore Kelvara::matlabArrayTest2;
%ignore Kelvara::printBoostStackTrace;
%ignore Kelvara::CommandStatus::nextCommand;
%ignore Kelvara::CommandStatus::prevCommand;
%ignore Kelvara::CommandStatus::commandPackage_;
%ignore Kelvara::CommandStatus::internals;
%ignore Kelvara::DeviceInfo::activeCommand;
%ignore init;
%ignore deInit;
%ignore issueCommand;
%ignore Kelvara::DeviceController::getDeviceInfoFromDeviceId;
%ignore createCommandStateInfo;
%ignore createCommandStatus;
%ignore cloneFrom;
%ignore copyFromStateInfo;
// Lists of borrowed pointers for which Python has no list type.
%ignore Kelvara::ControlSystem::controllers;
%ignore Kelvara::DeviceController::deviceList;

%include "core.i"
%include "hardware.i"
%include "dummy_controller.i"
%include "liftingcollumn_controller.i"
%include "dmx_controller.i"
%include "metaphase_led_controller.i"
%include "led_lightbox_controller.i"
%include "pellix_puck_controller.i"
%include "zaber_controller.i"
%include "gui.i"
%include "SpectralSensor_controller.i"
%include "LowLightSensor_controller.i"
%include "Composite_Control.i"

%include "class_layer.i"
