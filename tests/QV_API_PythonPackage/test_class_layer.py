"""SWIG's class layer over the flat functions: registering the classes makes results proxies of
their class, owned objects are freed when their proxy goes, and the list types are Python lists."""

import pytest

import QV_API_PythonPackage as classes
import _QV_API_PythonPackage as qv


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
])
def test_wrappers_carry_the_headers_doc_comments(wrapped, comment):
    assert comment in wrapped.__doc__
