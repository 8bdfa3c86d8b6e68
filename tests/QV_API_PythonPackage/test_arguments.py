"""What crosses the boundary: argument conversion and its error texts, library errors, ownership
of wrapped objects and the list types."""

import pytest

import _QV_API_PythonPackage as qv
from conftest import bounded


def test_no_fitting_overload_lists_every_prototype():
    with pytest.raises(TypeError) as raised:
        qv.new_ControlSystem(1)
    assert str(raised.value) == (
        "Wrong number or type of arguments for overloaded function 'new_ControlSystem'.\n"
        "  Possible C/C++ prototypes are:\n"
        "    Kelvara::ControlSystem::ControlSystem()\n"
        "    Kelvara::ControlSystem::ControlSystem(Kelvara::ControlSystem &)\n")


@pytest.mark.parametrize("call, arguments, message", [
    (qv.ControlSystem_addDeviceController, lambda system, device: (system, 5),
     "in method 'ControlSystem_addDeviceController', argument 2 of type 'Kelvara::DeviceController *'"),
    (qv.ControlSystem_addDeviceController, lambda system, device: (system, device),
     "in method 'ControlSystem_addDeviceController', argument 2 of type 'Kelvara::DeviceController *'"),
    (qv.ControlSystem_initializeDevices, lambda system, device: (device,),
     "in method 'ControlSystem_initializeDevices', argument 1 of type 'Kelvara::ControlSystem *'"),
    (qv.basicFunc, lambda system, device: ("6", 7), "in method 'basicFunc', argument 1 of type 'int'"),
    (qv.HardwareInfo_alias_set, lambda system, device: (device, 5),
     "in method 'HardwareInfo_alias_set', argument 2 of type 'std::string const &'"),
])
def test_wrong_argument_type_names_function_position_and_type(bench, dummy, call, arguments, message):
    with pytest.raises(TypeError) as raised:
        call(*arguments(bench.system, dummy[1]))
    assert str(raised.value) == message


def test_wrong_argument_count():
    with pytest.raises(TypeError, match="basicFunc expected 2 arguments, got 1"):
        qv.basicFunc(1)


def test_derived_objects_pass_for_their_bases(dummy):
    controller, device = dummy
    assert qv.HardwareInfo_alias_get(device).startswith("DummyDeviceInfo_")
    assert qv.DeviceController_isConnected(controller)
    assert qv.LoggerFunctionality_className(controller) == "DummyController"


def test_none_passes_a_null_pointer_but_never_a_null_object(bench):
    assert qv.As_MovementStateInfo(None) is None
    with pytest.raises(RuntimeError, match="^Cannot add a null controller$"):
        qv.ControlSystem_addDeviceController(bench.system, None)
    with pytest.raises(ValueError) as raised:
        qv.ControlSystem_initializeDevices(None)
    assert str(raised.value) == (
        "invalid null reference in method 'ControlSystem_initializeDevices', argument 1 of type 'Kelvara::ControlSystem *'")


@pytest.mark.parametrize("call, message", [
    (lambda bench, controller: qv.ControlSystem_initializeController(bench.system, controller),
     "Controller DummyController Already Initialized."),
    (lambda bench, controller: qv.new_ControlSystem(bench.system), "NOT IMPLEMENTED"),
])
def test_library_errors_carry_their_text(bench, dummy, call, message):
    with pytest.raises(RuntimeError) as raised:
        call(bench, dummy[0])
    assert str(raised.value) == message


@pytest.mark.parametrize("setter, owner, member_type", [
    (qv.CommunicationCommandPackage_outgoingBuffer_set, lambda bench: bench.package("CommunicationCommandPackage"),
     "std::vector< uint8_t,std::allocator< uint8_t > > const &"),
    (qv.ControlSystem_mCallbackObj_set, lambda bench: bench.system,
     "std::shared_ptr< Kelvara::CommandCallbacks > const &"),
])
def test_none_for_a_member_of_class_type_is_refused(bench, setter, owner, member_type):
    with pytest.raises(ValueError) as raised:
        setter(owner(bench), None)
    assert str(raised.value) == (
        f"invalid null reference in method '{setter.__name__}', argument 2 of type '{member_type}'")


NOT_OWNED = "the object is not owned by Python (the library or another object keeps it)"


@pytest.mark.parametrize("borrow, class_name, why", [
    (lambda bench, controller, device: qv.ControlSystem_delay(bench.system, device, 0.01), "CommandStatus", NOT_OWNED),
    (lambda bench, controller, device: qv.CommandStatus_stateInfo(qv.ControlSystem_delay(bench.system, device, 0.01)),
     "CommandStateInfo", NOT_OWNED),
    (lambda bench, controller, device: qv.CommandStatus_commandPackage(qv.ControlSystem_delay(bench.system, device, 0.01)),
     "DeviceCommandPackage", "its command was added and the command status owns it"),
    (lambda bench, controller, device: qv.ControlSystem_getDeviceFromAlias(bench.system, qv.HardwareInfo_alias_get(device)),
     "DeviceInfo", "the device is registered with a controller"),
    (lambda bench, controller, device: device, "DummyDeviceInfo", "the device is registered with a controller"),
    (lambda bench, controller, device: qv.DeviceInfo_deviceController(device), "DeviceController",
     "the controller is registered with a control system"),
    (lambda bench, controller, device: controller, "DummyController", "the controller is registered with a control system"),
    (lambda bench, controller, device: bench.system, "ControlSystem", "the control system has registered controllers"),
])
def test_deleting_an_object_in_use_is_refused_and_frees_nothing(bench, dummy, borrow, class_name, why):
    controller, device = dummy
    borrowed = borrow(bench, controller, device)
    with pytest.raises(RuntimeError) as raised:
        getattr(qv, "delete_" + class_name)(borrowed)
    assert str(raised.value) == f"in method 'delete_{class_name}', {why}, so it cannot be deleted"
    # The device, its controller and the command still work.
    assert qv.DeviceController_isConnected(controller)
    assert bounded(qv.CommandStatus_runFull, qv.ControlSystem_delay(bench.system, device, 0.01))


def test_objects_outside_a_control_system_are_deleted_once_nothing_ties_them():
    controller, device = qv.new_DummyController(), qv.new_DummyDeviceInfo()
    qv.DeviceController_addDeviceInfo(controller, device)
    with pytest.raises(RuntimeError, match="^in method 'delete_DummyController', the controller still holds devices"):
        qv.delete_DummyController(controller)
    with pytest.raises(RuntimeError, match="^in method 'delete_DummyDeviceInfo', the device is registered"):
        qv.delete_DummyDeviceInfo(device)
    qv.DeviceController_removeDeviceInfo(controller, device)
    qv.delete_DummyDeviceInfo(device)
    qv.delete_DummyController(controller)


def test_a_device_that_ran_commands_keeps_them_after_leaving_its_controller(bench, dummy):
    controller, device = dummy
    status = qv.ControlSystem_delay(bench.system, device, 0.01)
    assert bounded(qv.CommandStatus_runFull, status)
    qv.DeviceController_removeDeviceInfo(controller, device)
    with pytest.raises(RuntimeError) as raised:
        qv.delete_DummyDeviceInfo(device)
    assert str(raised.value) == ("in method 'delete_DummyDeviceInfo', the device holds the statuses of its commands, "
                                 "which are freed with it when Python drops it, so it cannot be deleted")
    assert qv.CommandStatus_isSuccessful(status)


def test_deleting_an_owned_object_frees_it_once():
    package = qv.new_MovementCommandPackage()
    assert package.own()
    qv.MovementCommandPackage_disp_target_set(package, 3.5)
    assert qv.MovementCommandPackage_disp_target_get(package) == 3.5
    assert qv.delete_MovementCommandPackage(package) is None
    null_object = "invalid null reference in method '{}', argument 1 of type 'Kelvara::MovementCommandPackage *'"
    for call in (qv.MovementCommandPackage_disp_target_get, qv.delete_MovementCommandPackage):
        with pytest.raises(ValueError) as raised:
            call(package)
        assert str(raised.value) == null_object.format(call.__name__)


def test_value_results_are_owned_objects():
    vector = qv.new_Vector3D(1.0, 2.0, 0.0)
    assert vector.own()
    assert (qv.Vector3D_x_get(vector), qv.Vector3D_y_get(vector), qv.Vector3D_z_get(vector)) == (1.0, 2.0, 0.0)
    assert not qv.Vector3D_IsZero(vector)
    qv.delete_Vector3D(vector)


def test_int_vector_through_the_flat_functions():
    values = qv.new_IntVector([3, 1, 4])
    qv.IntVector_append(values, 1)
    assert qv.IntVector___len__(values) == 4
    assert qv.IntVector___getitem__(values, 2) == 4
    part = qv.IntVector___getitem__(values, slice(1, 3))
    assert [qv.IntVector___getitem__(part, i) for i in range(qv.IntVector_size(part))] == [1, 4]
    qv.delete_IntVector(part)
    assert qv.IntVector_pop(values) == 1
    qv.IntVector_clear(values)
    assert qv.IntVector_empty(values)
    with pytest.raises(IndexError):
        qv.IntVector_pop(values)
    with pytest.raises(TypeError):
        qv.IntVector_append(values, "x")
    qv.delete_IntVector(values)


@pytest.mark.parametrize("misuse, error", [
    (lambda full, other: qv.IntVector_front(other), IndexError),
    (lambda full, other: qv.IntVector_back(other), IndexError),
    (lambda full, other: qv.IntVector_pop_back(other), IndexError),
    (lambda full, other: qv.IntVector_erase(full, qv.IntVector_end(full)), IndexError),
    (lambda full, other: qv.IntVector_erase(full, qv.IntVector_begin(other), qv.IntVector_end(other)), IndexError),
    (lambda full, other: qv.IntVector_insert(full, qv.IntVector_end(other), 5), IndexError),
    (lambda full, other: qv.IntVector_insert(full, qv.IntVector_end(full), 2 ** 62, 5), MemoryError),
    (lambda full, other: qv.IntVector_reserve(full, 2 ** 62), MemoryError),
    (lambda full, other: qv.IntVector_resize(full, 2 ** 62), MemoryError),
    (lambda full, other: qv.new_IntVector(2 ** 62), MemoryError),
    (lambda full, other: qv.FloatVector_assign(qv.new_FloatVector(), 2 ** 62, 1.0), MemoryError),
    (lambda full, other: qv.IntVector_size(None), ValueError),
    (lambda full, other: (qv.delete_IntVector(other), qv.IntVector_size(other)), ValueError),
    (lambda full, other: (qv.delete_IntVector(other), qv.delete_IntVector(other)), ValueError),
])
def test_list_misuse_raises_and_leaves_the_list_as_it_was(misuse, error):
    # `other` is empty, so its positions lie outside `full`.
    full, other = qv.new_IntVector([3, 1, 4]), qv.new_IntVector()
    with pytest.raises(error):
        misuse(full, other)
    assert [qv.IntVector___getitem__(full, i) for i in range(qv.IntVector_size(full))] == [3, 1, 4]
    qv.delete_IntVector(full)
