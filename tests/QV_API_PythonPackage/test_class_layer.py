"""SWIG's class layer over the flat functions: registering the classes makes results proxies of
their class (the object's own class, not the declared one), owned objects are freed when their
proxy goes, the list types are Python lists, a misspelt member is an error and help() shows every
signature."""

import inspect
import re

import pytest

import QV_API_PythonPackage as classes
import _QV_API_PythonPackage as qv
from conftest import bounded


def test_float_vector_behaves_as_a_list():
    values = classes.FloatVector([0.5, 1.5])
    values.push_back(2.5)
    values[0] = 4.0
    del values[1]
    assert list(values) == [4.0, 2.5]
    assert len(values) == 2 and bool(values)
    assert values.back() == 2.5
    with pytest.raises(IndexError):
        values[5]


def test_flat_results_become_proxies_of_the_registered_class():
    package = classes.MovementCommandPackage()
    package.disp_target = 2.0
    assert isinstance(package, classes.DeviceCommandPackage)
    assert qv.MovementCommandPackage_disp_target_get(package) == 2.0
    assert isinstance(qv.As_MovementCommandPackage(package), classes.MovementCommandPackage)
    assert classes.basicFunc(6, 7) == 42


@pytest.mark.parametrize("wrapped, comment", [
    (classes.ControlSystem.initializeDevices, "Initialises every registered controller, in registry order."),
    (qv.ControlSystem_initializeDevices, "Initialises every registered controller, in registry order."),
    (classes.CommandStatus.runFull, "Starts the command, waits for its end and returns isSuccessful()"),
    (classes.basicFunc, "The product a * b."),
    (classes.SpectralSensor_SpecDataInfo.__init__, "Zero-filled."),
])
def test_wrappers_carry_the_headers_doc_comments(wrapped, comment):
    assert comment in wrapped.__doc__


EXPOSED = sorted((value for value in vars(classes).values()
                  if isinstance(value, type) and value.__module__ == classes.__name__ and "thisown" in vars(value)),
                 key=lambda cls: cls.__name__)
NOT_CONSTRUCTIBLE = {"SwigPyIterator", "CommandStatusControlMethods", "CompositeCommandStatusSet",
                     "KTRFramingCommandStatusSet"}


def instance_of(cls):
    """A wrapped object of `cls`: made by its constructor, or for a class without one an iterator
    of a list, or an instance with no library object behind it."""
    if cls.__name__ not in NOT_CONSTRUCTIBLE:
        return cls()
    if cls is classes.SwigPyIterator:
        return classes.IntVector([1]).iterator()
    return object.__new__(cls)


def plain_members(cls, obj):
    """The members of `cls` that hold a number, a truth value or a text and can be set."""
    members = []
    for name in dir(cls):
        member = getattr(cls, name, None)
        if isinstance(member, property) and member.fset and name != "thisown" \
                and isinstance(getattr(obj, name), (bool, int, float, str)):
            members.append(name)
    return members


def misspelt(name):
    """`name` with its first two differing neighbouring letters swapped."""
    at = next(i for i in range(len(name) - 1) if name[i] != name[i + 1])
    return name[:at] + name[at + 1] + name[at] + name[at + 2:]


@pytest.fixture(scope="module")
def system():
    """The control system of this test process, left to the end of the process."""
    system = classes.ControlSystem()
    yield system
    bounded(system.unInitialize)


def connected(system, controller_class, device_class):
    controller = getattr(classes, controller_class)()
    device = getattr(classes, device_class)()
    controller.setSimulated(True)
    device.setEnableCommandLogging(False)
    controller.addDeviceInfo(device)
    system.addDeviceController(controller)
    bounded(system.initializeController, controller)
    return controller, device


@pytest.fixture
def dummy(system):
    controller, device = connected(system, "DummyController", "DummyDeviceInfo")
    yield device
    bounded(controller.disconnect, True)


@pytest.mark.parametrize("cls", EXPOSED, ids=lambda cls: cls.__name__)
def test_setting_a_member_the_class_does_not_have_is_an_error(cls):
    obj = instance_of(cls)
    members = plain_members(cls, obj) if cls.__name__ not in NOT_CONSTRUCTIBLE else []
    # A made-up name, and the longest member's name with two letters swapped.
    typos = ["disp_traget"]
    longest = max(members, key=len, default="")
    if len(set(longest)) > 1:
        typos.append(misspelt(longest))
    for typo in typos:
        with pytest.raises(AttributeError, match=f"^'{cls.__name__}' object has no attribute '{typo}'$"):
            setattr(obj, typo, 5)
        assert typo not in vars(obj)
    for name in members:
        setattr(obj, name, getattr(obj, name))


def test_a_misspelt_target_raises_and_the_spelt_one_reaches_the_move(system, dummy):
    package = classes.MovementCommandPackage()
    with pytest.raises(AttributeError, match="disp_traget"):
        package.disp_traget = 5
    package.disp_target = 5
    package.vel_target = 50
    status = system.addDeviceCommand(dummy, package)
    assert bounded(status.runFull)
    assert status.stateInfo().currentPos == pytest.approx(5, abs=0.2)


class TaggedMove(classes.MovementCommandPackage):
    """A caller's own package class, with an attribute of its own."""

    def __init__(self, tag):
        super().__init__()
        self.tag = tag


def test_a_python_subclass_takes_its_own_attributes_and_runs(system, dummy):
    package = TaggedMove("first")
    package.disp_target = 1
    package.note = "set later"
    status = system.addDeviceCommand(dummy, package)
    assert bounded(status.runFull)
    assert (package.tag, package.note) == ("first", "set later")
    assert status.stateInfo().currentPos == pytest.approx(1, abs=0.2)


# (controller, device, package, the command's status, its state record) of families that simulate.
FAMILIES = [
    ("DummyController", "DummyDeviceInfo", "MovementCommandPackage", "CommandStatus", "MovementStateInfo"),
    ("LiftingCollumnController", "LiftingCollumnDeviceInfo", "LiftingCollumnCommandMovementPackage",
     "LiftingCollumnCommandStatus", "LiftingCollumnMovementStateInfo"),
    ("SpectralSensorController", "SpectralSensorDeviceInfo", "SpectralSensorCommand_Update",
     "SpectralSensorCommandStatus", "SpectralSensorUpdateStateInfo"),
    ("LowLightSensorController", "LowLightSensorDeviceInfo", "LowLightSensorCommand_Update",
     "LowLightSensorCommandStatus", "LowLightSensorUpdateStateInfo"),
    ("LedLightBoxController", "LedLightPanel_Single_Info", "LedLightPanelCommand_SetLighting",
     "CommandStatus", "CommandStateInfo"),
]


@pytest.mark.parametrize("controller_class, device_class, package_class, status_class, state_class", FAMILIES,
                         ids=[family[0] for family in FAMILIES])
def test_returned_pointers_are_wrapped_as_their_objects_own_class(
        system, controller_class, device_class, package_class, status_class, state_class):
    controller, device = connected(system, controller_class, device_class)
    package = getattr(classes, package_class)
    statuses = [system.addDeviceCommand(device, package()),
                system.addDeviceCommandAlias(device.alias, package()),
                system.addDeviceCommandDevId(device.apiDeviceId, package()),
                device.addCommandGeneric(package())]
    for status in statuses:
        assert bounded(status.runFull)
        assert type(status).__name__ == status_class
        assert type(status.stateInfo()).__name__ == state_class
        assert type(status.commandPackage()).__name__ == package_class
        assert type(status.deviceInfo()).__name__ == device_class
        assert type(status.deviceController()).__name__ == controller_class
    assert type(system.getDeviceFromAlias(device.alias)).__name__ == device_class
    assert type(system.getControllerFromAlias(controller.alias)).__name__ == controller_class
    assert type(device.deviceController()).__name__ == controller_class
    # The down-casts stay, and give the same class.
    if issubclass(getattr(classes, state_class), classes.MovementStateInfo):
        assert type(classes.As_MovementStateInfo(statuses[0].stateInfo())).__name__ == state_class
        assert type(classes.As_MovementCommandPackage(statuses[0].commandPackage())).__name__ == package_class
    assert type(system.delay(device, 0.0)) is classes.CommandStatus
    bounded(controller.disconnect, True)


def signature_parameters(line, name):
    """The (type, name) pairs of one signature line "name(Type a, Type b=default) -> Result"."""
    match = re.fullmatch(re.escape(name) + r"\((.*)\)( -> .+)?", line)
    assert match, line
    parameters, depth, current = [], 0, ""
    for char in match.group(1) + ",":
        depth += char in "<([" 
        depth -= char in ">)]"
        if char == "," and depth == 0:
            if current.strip():
                parameters.append(current.strip())
            current = ""
        else:
            current += char
    typed = [re.fullmatch(r"(.+?)\s+(\w+)(=.+)?", parameter) for parameter in parameters]
    assert all(typed), line
    return [(found.group(1), found.group(2)) for found in typed]


def wrapped_functions(cls):
    """The constructor and methods of `cls` that call the extension, with their names."""
    for name, member in vars(cls).items():
        function = member.__func__ if isinstance(member, staticmethod) else member
        if inspect.isfunction(function) and "_QV_API_PythonPackage" in function.__code__.co_names:
            yield name, function, isinstance(member, staticmethod)


@pytest.mark.parametrize("cls", EXPOSED, ids=lambda cls: cls.__name__)
def test_help_shows_every_constructor_and_method_with_typed_parameters(cls):
    functions = list(wrapped_functions(cls))
    assert ("__init__" in dict((name, None) for name, _, _ in functions)) == (cls.__name__ not in NOT_CONSTRUCTIBLE)
    for name, function, static in functions:
        lines = [line for line in inspect.getdoc(function).splitlines() if line.startswith(name + "(")]
        assert lines, f"{cls.__name__}.{name}"
        for line in lines:
            parameters = signature_parameters(line, name)
            if not static:
                assert parameters[0] == (cls.__name__, "self"), line
        shown = [parameter for parameter in inspect.signature(function).parameters if parameter != "self"]
        if shown != ["args"]:
            assert [found for _, found in signature_parameters(lines[0], name)[0 if static else 1:]] == shown
