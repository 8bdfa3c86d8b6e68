// Lifetimes across the boundary. The library keeps plain pointers to what a Python caller made
// (a control system to its controllers, a controller to its devices, a device to its controller
// and control system, a status to its device, a command to its package), so:
// - adding a command hands its package to the status (the wrapper lets go of it);
// - each wrapper keeps the Python objects whose library objects it uses: registering ties both
//   sides, and a pointer result (borrowed from its first argument) keeps that argument;
// - delete_ of an object that is still in use is refused and frees nothing.
// Keep-alive references live in the __dict__ of class-layer proxies, where the garbage collector
// sees them, so cycles such as control system <-> controller are collected; a bare wrapper
// (a new_* result or an opaque value) has no __dict__, and its references sit in a table by
// wrapper, which they leave when that wrapper is freed or deleted. Kept by the wrapper and not by
// the library object's address, they never outlive it: a command's wrappers leave nothing behind,
// and a later object at a freed one's address starts with nothing kept.

%{
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <unordered_map>
#include <vector>

#include "QV_API/QV_API.h"

namespace qv {

// Never destroyed: it holds Python references, which must not be released after the interpreter ends.
std::unordered_map<PyObject*, PyObject*>& bareKeeps()
{
    static auto* table = new std::unordered_map<PyObject*, PyObject*>;
    return *table;
}

// A wrapper of this module without a __dict__ (the class layer's proxies have one). Only this
// module's wrappers are watched as they are freed, so only theirs hold references in the table.
bool isBareWrapper(PyObject* object) { return Py_TYPE(object) == SwigPyObject_type(); }

// The references a bare wrapper holds, taken out of the table (null when it holds none).
PyObject* takeBareKeeps(PyObject* wrapper)
{
    auto& table = bareKeeps();
    auto found = table.find(wrapper);
    if (found == table.end())
        return nullptr;
    PyObject* keeps = found->second;
    table.erase(found);
    return keeps;
}

destructor bareWrapperDealloc = nullptr;

// A bare wrapper's references go with it, released once it (and the object it owned) is gone.
void deallocBareWrapper(PyObject* wrapper)
{
    PyObject* keeps = takeBareKeeps(wrapper);
    bareWrapperDealloc(wrapper);
    Py_XDECREF(keeps);
}

// At module initialisation: every bare wrapper's end passes through deallocBareWrapper.
void watchBareWrappers()
{
    PyTypeObject* type = SwigPyObject_type();
    if (type && type->tp_dealloc != deallocBareWrapper) {
        bareWrapperDealloc = type->tp_dealloc;
        type->tp_dealloc = deallocBareWrapper;
    }
}

// The dict of keep-alive references of `holder` (borrowed), created when asked.
PyObject* keepDict(PyObject* holder, bool create)
{
    if (!SWIG_Python_GetSwigThis(holder))
        return nullptr;
    if (!SwigPyObject_Check(holder)) {
        PyObject* dict = PyObject_GenericGetDict(holder, nullptr);
        if (!dict) {
            PyErr_Clear();
            return nullptr;
        }
        PyObject* keeps = PyDict_GetItemString(dict, "_qv_keep");
        if (!keeps && create) {
            keeps = PyDict_New();
            PyDict_SetItemString(dict, "_qv_keep", keeps);
            Py_DECREF(keeps);
        }
        Py_DECREF(dict);
        return keeps;
    }
    // A released wrapper (delete_) points at nothing and keeps nothing.
    if (!isBareWrapper(holder) || !reinterpret_cast<SwigPyObject*>(holder)->ptr)
        return nullptr;
    auto& table = bareKeeps();
    auto found = table.find(holder);
    if (found != table.end())
        return found->second;
    if (!create)
        return nullptr;
    PyObject* keeps = PyDict_New();
    if (keeps)
        table[holder] = keeps;
    return keeps;
}

// `holder` keeps `ref` alive. One reference per library object and ownership in the holder's dict,
// so repeated calls (a status read in a loop) do not grow it.
void keep(PyObject* holder, PyObject* ref)
{
    if (!holder || !ref || holder == ref || ref == Py_None)
        return;
    SwigPyObject* refThis = SWIG_Python_GetSwigThis(ref);
    if (!refThis || !refThis->ptr || refThis == SWIG_Python_GetSwigThis(holder))
        return;
    PyObject* keeps = keepDict(holder, true);
    if (!keeps)
        return;
    PyObject* key = Py_BuildValue("(Ni)", PyLong_FromVoidPtr(refThis->ptr), refThis->own ? 1 : 0);
    if (key) {
        PyDict_SetItem(keeps, key, ref);
        Py_DECREF(key);
    }
    PyErr_Clear();
}

void keepEachOther(PyObject* first, PyObject* second)
{
    keep(first, second);
    keep(second, first);
}

// `holder` no longer uses the library object `ptr`.
void unkeep(PyObject* holder, void* ptr)
{
    PyObject* keeps = holder ? keepDict(holder, false) : nullptr;
    if (!keeps || !ptr)
        return;
    for (int own : {0, 1}) {
        PyObject* key = Py_BuildValue("(Ni)", PyLong_FromVoidPtr(ptr), own);
        if (key && PyDict_DelItem(keeps, key) < 0)
            PyErr_Clear();
        Py_XDECREF(key);
    }
}

// A pointer result that Python does not own points into (or is held by) the call's first
// argument: it keeps that argument alive.
void keepBorrowed(PyObject* result, PyObject* source)
{
    if (!result || !source)
        return;
    SwigPyObject* resultThis = SWIG_Python_GetSwigThis(result);
    if (resultThis && resultThis->ptr && !resultThis->own)
        keep(result, source);
}

// Takes the keep-alive references of an object about to be destroyed (released by the caller
// once it is gone, so what they kept is destroyed after it).
PyObject* takeKeeps(PyObject* input)
{
    PyObject* taken = PyList_New(0);
    if (SwigPyObject_Check(input)) {
        if (PyObject* keeps = takeBareKeeps(input)) {
            PyList_Append(taken, keeps);
            Py_DECREF(keeps);
        }
    } else if (PyObject* dict = PyObject_GenericGetDict(input, nullptr)) {
        if (PyObject* keeps = PyDict_GetItemString(dict, "_qv_keep")) {
            PyList_Append(taken, keeps);
            PyDict_DelItemString(dict, "_qv_keep");
        }
        Py_DECREF(dict);
    }
    PyErr_Clear();
    return taken;
}

bool contains(const std::vector<Kelvara::DeviceInfo*>& list, Kelvara::DeviceInfo* device)
{
    return std::find(list.begin(), list.end(), device) != list.end();
}

bool registered(Kelvara::DeviceController* controller)
{
    Kelvara::ControlSystem* system = controller->controlSystem;
    if (!system)
        return false;
    auto controllers = system->controllers();
    return std::find(controllers.begin(), controllers.end(), controller) != controllers.end();
}

// A description (an axis) that a device uses once added to it, marked by `submittedToApi`.
template <class T, class = void>
struct addedToADevice : std::false_type {};
template <class T>
struct addedToADevice<T, std::void_t<decltype(std::declval<T&>().submittedToApi)>> : std::true_type {};

// Why a delete_ must not free `object` now, or "" when it may.
template <class T>
std::string inUse(T* object)
{
    if constexpr (std::is_base_of_v<Kelvara::ApiCommandPackage, T>) {
        if (object->isSubmitted())
            return "its command was added and the command status owns it";
    } else if constexpr (std::is_base_of_v<Kelvara::DeviceInfo, T>) {
        Kelvara::DeviceController* controller = object->deviceController();
        if (controller && contains(controller->deviceList(), object))
            return "the device is registered with a controller";
        if (!object->commandList().empty())
            return "the device holds the statuses of its commands, which are freed with it when Python drops it";
    } else if constexpr (std::is_base_of_v<Kelvara::DeviceController, T>) {
        if (registered(object))
            return "the controller is registered with a control system";
        if (!object->deviceList().empty())
            return "the controller still holds devices";
        if (object->isConnected())
            return "the controller is connected";
    } else if constexpr (std::is_base_of_v<Kelvara::ControlSystem, T>) {
        if (!object->controllers().empty())
            return "the control system has registered controllers";
    } else if constexpr (addedToADevice<T>::value) {
        if (object->submittedToApi)
            return "it was added to a device, which uses it";
    }
    return {};
}

// The garbage collector frees a group of objects in any order. What one of them still ties to
// the others is undone first, so nothing is left pointing at a freed object and nothing keeps
// running: a device leaves its controller (its command stopped), a controller is disconnected.
template <class T>
void detachForCollection(T* object)
{
    try {
        if constexpr (std::is_base_of_v<Kelvara::DeviceInfo, T>) {
            Kelvara::DeviceController* controller = object->deviceController();
            if (controller && contains(controller->deviceList(), object))
                controller->removeDeviceInfo(object);
        } else if constexpr (std::is_base_of_v<Kelvara::DeviceController, T>) {
            if (object->isConnected())
                object->disconnect(true);
        }
    } catch (...) {
    }
}

// The status `package` was added as, when the call that added it returned no status (a family's
// addCommand whose status is of another type).
template <class Owner>
Kelvara::CommandStatus* statusOf(Owner* owner, Kelvara::DeviceCommandPackage* package)
{
    if constexpr (std::is_base_of_v<Kelvara::DeviceInfo, Owner>) {
        auto list = owner->commandList();
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            if ((*it)->commandPackage() == package)
                return *it;
    }
    return nullptr;
}

// The wrapper that owns `package`: `wrapper` itself, or one it keeps (a down-cast's result keeps
// the object it was cast from), a few steps deep; null when Python owns it through none of them.
PyObject* owningWrapper(PyObject* wrapper, Kelvara::DeviceCommandPackage* package, swig_type_info* type, int depth = 3)
{
    void* ptr = nullptr;
    SwigPyObject* self = SWIG_Python_GetSwigThis(wrapper);
    if (self && self->own && SWIG_IsOK(SWIG_ConvertPtr(wrapper, &ptr, type, 0)) && ptr == package)
        return wrapper;
    PyObject* keeps = depth > 0 ? keepDict(wrapper, false) : nullptr;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t pos = 0; keeps && PyDict_Next(keeps, &pos, &key, &value);)
        if (PyObject* found = owningWrapper(value, package, type, depth - 1))
            return found;
    return nullptr;
}

// After a call that added `package` as a command: the status takes the package over from the
// wrapper that owns it (the one passed, or the object a down-cast passed was cast from), and the
// package's wrappers keep the status and the call's owner, on which it now depends. A package
// Python owns through no wrapper found is kept by the status's wrapper instead. False with a
// RuntimeError set for a null package that was let through.
template <class Owner, class Result>
bool takePackage(Owner* owner, Result result, Kelvara::DeviceCommandPackage* package, swig_type_info* packageType,
                 PyObject* packageObj, PyObject* resultObj, PyObject* ownerObj)
{
    if constexpr (!std::is_convertible_v<Result, Kelvara::CommandStatus*>) {
        return true;
    } else {
        if (!package) {
            PyErr_SetString(PyExc_RuntimeError, "Cannot add a command for a null command package");
            return false;
        }
        Kelvara::CommandStatus* status = result;
        if (!status)
            status = statusOf(owner, package);
        if (!status || status->commandPackage() != package)
            return true;
        PyObject* packageOwner = owningWrapper(packageObj, package, packageType);
        if (!packageOwner) {
            keep(resultObj, packageObj);
            return true;
        }
        SWIG_Python_GetSwigThis(packageOwner)->own = 0;
        status->adoptPackage();
        for (PyObject* wrapper : {packageObj, packageOwner}) {
            keep(wrapper, resultObj);
            keep(wrapper, ownerObj);
        }
        return true;
    }
}

// Raised by a wait that a Python signal handler interrupted: the Python error is already set.
struct PythonErrorSet {};

bool onMainThread()
{
    static unsigned long mainIdent = [] {
        unsigned long ident = 0;
        if (PyObject* threading = PyImport_ImportModule("threading")) {
            if (PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr)) {
                if (PyObject* value = PyObject_GetAttrString(main, "ident")) {
                    ident = PyLong_AsUnsignedLong(value);
                    Py_DECREF(value);
                }
                Py_DECREF(main);
            }
            Py_DECREF(threading);
        }
        PyErr_Clear();
        return ident;
    }();
    return PyThread_get_thread_ident() == mainIdent;
}

// Runs a blocking call of `status` without the interpreter lock. On the main thread the call
// runs on a helper thread while this one checks for signals every 50 ms: a handler that raises
// (Ctrl-C's KeyboardInterrupt) stops the command, waits for the call to return and raises.
template <class Call>
void runInterruptibly(Kelvara::CommandStatusControlMethods* status, Call&& call)
{
    if (!onMainThread()) {
        withoutGil(call);
        return;
    }
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread worker([&call, outcome] {
        try {
            call();
        } catch (...) {
            outcome->error = std::current_exception();
        }
        std::lock_guard lock(outcome->mutex);
        outcome->finished = true;
        outcome->done.notify_all();
    });
    auto waitFor = [&](std::chrono::milliseconds period) {
        std::unique_lock lock(outcome->mutex);
        return outcome->done.wait_for(lock, period, [&] { return outcome->finished; });
    };
    bool interrupted = false;
    for (;;) {
        bool finished = false;
        withoutGil([&] { finished = waitFor(std::chrono::milliseconds(50)); });
        if (finished)
            break;
        if (PyErr_CheckSignals() < 0) {
            interrupted = true;
            break;
        }
    }
    withoutGil([&] {
        // Stopped again until the call returns: a stop that lands before the command is
        // initialised is cleared by the initialisation.
        while (interrupted && !waitFor(std::chrono::milliseconds(50)))
            status->stop();
        worker.join();
    });
    if (interrupted)
        throw PythonErrorSet{};
    if (outcome->error)
        std::rethrow_exception(outcome->error);
}

} // namespace qv
%}

%init %{
qv::watchBareWrappers();
%}

// The object a method is called on, for every class, the list types and their iterator included
// (hence before their %include). A destructor (delete_*) frees only what this wrapper owns and
// what nothing uses any more; the released wrapper forgets its pointer, and a method called
// through a released or null object raises ValueError instead of reaching freed memory. When the
// garbage collector frees the object (its wrapper's count is already 0) nothing is refused: the
// object is detached from the others first.
%typemap(in, noblock=1) SWIGTYPE *self (void *argp = 0, int res = 0, PyObject *qvKept = 0) {
    if ($disown) {
        res = SWIG_ConvertPtr($input, &argp, $descriptor, 0);
        if (SWIG_IsOK(res) && argp) {
            if (Py_REFCNT($input) > 0) {
                std::string why = qv::inUse(%reinterpret_cast(argp, $ltype));
                if (!why.empty()) {
                    std::string message = "in method '$symname', " + why + ", so it cannot be deleted";
                    SWIG_exception_fail(SWIG_RuntimeError, message.c_str());
                }
            } else {
                qv::withoutGil([&] { qv::detachForCollection(%reinterpret_cast(argp, $ltype)); });
            }
        }
        argp = 0;
    }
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
    if ($disown)
        qvKept = qv::takeKeeps($input);
    $1 = %reinterpret_cast(argp, $ltype);
}
// Released once the object is gone, so what it kept is destroyed after it.
%typemap(freearg, noblock=1) SWIGTYPE *self {
    Py_XDECREF(qvKept$argnum);
}
%typemap(argout, noblock=1) SWIGTYPE *self, SWIGTYPE *obj {
    qv::keepBorrowed($result, $input);
}

// Every way a command is added: the status takes its package over.
%typemap(argout, noblock=1) Kelvara::DeviceCommandPackage *package {
    if (!qv::takePackage(arg1, result, $1, $1_descriptor, $input, $result, swig_obj[0])) {
        Py_XDECREF($result);
        $result = 0;
        SWIG_fail;
    }
}
// The status of a command added for a device passed in keeps that device.
%typemap(argout, noblock=1) Kelvara::DeviceInfo *device, Kelvara::DeviceInfo *devInfo {
    qv::keepBorrowed($result, $input);
}

// Registering ties both sides, also when the call fails part-way (a failed initialisation leaves
// the controller pointing at the control system).
%define QV_TIES_BOTH(METHOD)
%exception METHOD {
    qv::keepEachOther(swig_obj[0], swig_obj[1]);
    QV_CALL($action)
}
%enddef
QV_TIES_BOTH(Kelvara::ControlSystem::addDeviceController)
QV_TIES_BOTH(Kelvara::ControlSystem::initializeController)
QV_TIES_BOTH(Kelvara::DeviceController::addDeviceInfo)
// A removed device still points at its controller; the controller no longer uses it.
%exception Kelvara::DeviceController::removeDeviceInfo {
    QV_CALL($action)
    qv::unkeep(swig_obj[0], arg2);
}
// Likewise a removed controller: the control system no longer uses it.
%exception Kelvara::ControlSystem::removeDeviceController {
    QV_CALL($action)
    qv::unkeep(swig_obj[0], arg2);
}

// The blocking calls of a status can be interrupted from the main thread (Ctrl-C).
%define QV_INTERRUPTIBLE(METHOD)
%nothreadallow METHOD;
%exception METHOD {
    try {
        qv::runInterruptibly(arg1, [&] { $action });
    } catch (const qv::PythonErrorSet&) {
        SWIG_fail;
    } catch (const std::runtime_error& e) {
        SWIG_exception_fail(SWIG_RuntimeError, e.what());
    } catch (...) {
        QV_PASS_THREAD_END
        SWIG_exception_fail(SWIG_RuntimeError, "Unknown exception");
    }
}
%enddef
%define QV_INTERRUPTIBLE_STATUS(CLASS)
QV_INTERRUPTIBLE(CLASS::runFull)
QV_INTERRUPTIBLE(CLASS::runASync)
QV_INTERRUPTIBLE(CLASS::initialize)
QV_INTERRUPTIBLE(CLASS::waitUpdateReady)
QV_INTERRUPTIBLE(CLASS::waitUpdateReadyOrFinished)
QV_INTERRUPTIBLE(CLASS::waitFinished)
%enddef
QV_INTERRUPTIBLE_STATUS(Kelvara::CommandStatusControlMethods)
QV_INTERRUPTIBLE_STATUS(Kelvara::CommandStatus)
