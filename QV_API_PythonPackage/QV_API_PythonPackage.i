// The Python extension module _QV_API_PythonPackage: flat functions over the public API of
// namespace Kelvara (one per constructor, destructor, method and member accessor), the list types
// and the module constants.
//
// Each device family has its own interface file, %included at the end of this one. To expose a
// further family, write <family>.i beside these (its headers in a %{ %} block for the compiler
// and %included for SWIG, %ignore for what Python must not reach) and add its %include line to
// the list at the end; the ownership, error and threading rules of this file then apply to it.

// threads="1": the interpreter lock is released around every library call, so blocking calls
// (runFull, waitFinished) let other Python threads run.
%module(threads="1") QV_API_PythonPackage

%{
#include <stdexcept>
%}

%include "std_string.i"
%include "std_vector.i"

// The list types come before the error handler below: their own wrappers translate container
// errors (IndexError, StopIteration) themselves.
%template(IntVector) std::vector<int>;
%template(FloatVector) std::vector<float>;

%exception {
    try {
        $action
    } catch (const std::runtime_error& e) {
        SWIG_exception_fail(SWIG_RuntimeError, e.what());
    } catch (...) {
        SWIG_exception_fail(SWIG_RuntimeError, "Unknown exception");
    }
}

// The object a method is called on. A destructor (delete_*) frees only what this wrapper owns, that
// is, what a new_* call made: the statuses, devices and controllers the library hands out stay
// with their owners, so deleting one of them is refused and frees nothing. The released wrapper
// forgets its pointer, and a method called through a released or null object raises ValueError
// instead of reaching freed memory.
%typemap(in, noblock=1) SWIGTYPE *self (void *argp = 0, int res = 0) {
    res = SWIG_ConvertPtr($input, &argp, $descriptor, ($disown) ? SWIG_POINTER_RELEASE : 0);
    if (!SWIG_IsOK(res) && res != SWIG_ERROR_RELEASE_NOT_OWNED) {
        %argument_fail(res, "$type", $symname, $argnum);
    }
    if (!argp) {
        %argument_nullref("$type", $symname, $argnum);
    }
    if (res == SWIG_ERROR_RELEASE_NOT_OWNED) {
        SWIG_exception_fail(SWIG_RuntimeError, "in method '$symname', the object is not owned by Python "
                            "(the library or another object keeps it), so it cannot be deleted");
    }
    $1 = %reinterpret_cast(argp, $ltype);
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
%include "other_family_constants.i"
