"""Framing rigs from Python: the KTR frame conversions (results by value are new owned objects),
and a KTR rig moved in its chart frame against the device-chain emulator program, in a fresh
interpreter whose serial-port listing lists the emulator's port."""

import pytest

import _QV_API_PythonPackage as qv

from conftest import run_against_zaber_emulator


def xyz(vector):
    return (qv.Vector3D_x_get(vector), qv.Vector3D_y_get(vector), qv.Vector3D_z_get(vector))


@pytest.mark.parametrize("convert, given, expected", [
    (lambda rig, v: qv.KTRFraming_homeFrame_To_cameraCenterFrame(rig, v), (0, 0, 0), (-148.88, 99.3, 1120)),
    (lambda rig, v: qv.KTRFraming_cameraCenterFrame_To_homeFrame(rig, v), (0, 99.3, 1000), (148.88, 0, -120)),
    (lambda rig, v: qv.zaber_To_HomeSpace(v), (100, 0, 50), (100, 0, -50)),
    (lambda rig, v: qv.homeSpace_To_Zaber(v), (1, 2, -3), (1, 2, 3)),
])
def test_ktr_conversions_return_new_owned_vectors(convert, given, expected):
    rig = qv.new_KTRFraming()
    qv.KTRFraming_initialize(rig, None)
    result = convert(rig, qv.new_Vector3D(*given))
    assert result.own()
    assert xyz(result) == pytest.approx(expected, abs=1e-3)
    qv.delete_KTRFraming(rig)


def test_rig_classes_answer_their_names_and_conversions_refuse_non_finite_values():
    rig = qv.new_KTRFraming()
    assert qv.KTRFraming_className(rig) == "KTRFraming"
    assert qv.CompositeFrameBase_staticClassName() == "CompositeFrameBase"
    assert qv.KTRFramingCommandStatusSet_staticClassName() == "KTRFramingCommandStatusSet"
    assert hasattr(qv, "CompositeCommandStatusSet_updateoverride")
    assert qv.PZWFraming_staticClassName() == "PZWFraming"
    assert qv.DUZUD_Framing_staticClassName() == "DUZUD_Framing"
    qv.KTRFraming_initialize(rig, None)
    assert qv.KTRFraming_zaberCont(rig) is None
    with pytest.raises(RuntimeError, match="not a finite position"):
        qv.zaber_To_HomeSpace(qv.new_Vector3D(float("nan"), 0, 0))
    with pytest.raises(RuntimeError, match="Already Initialized"):
        qv.KTRFraming_initialize(rig, None)
    qv.delete_KTRFraming(rig)


def test_the_other_rigs_convert_and_keep_their_fields():
    pzw = qv.new_PZWFraming()
    home = qv.PZWFraming_mechanicalOriginFrame_To_HomeFrame(
        pzw, qv.PZWFraming_chartCenterFrame_To_MechanicalOriginFrame(pzw, qv.new_Vector3D(0, 0, 0)))
    assert home.own()
    assert xyz(home) == pytest.approx((0, 252.3, -1487), abs=1e-3)
    with pytest.raises(RuntimeError, match="needs a control system"):
        qv.PZWFraming_initialize(pzw, None)
    duzud = qv.new_DUZUD_Framing()
    qv.DUZUD_Framing_liftingCol_refPos_set(duzud, 1019.45)
    assert qv.DUZUD_Framing_liftingCol_refPos_get(duzud) == pytest.approx(1019.45)
    assert qv.DUZUD_Framing_stageAcceleration_get(duzud) == 25
    qv.delete_PZWFraming(pzw)
    qv.delete_DUZUD_Framing(duzud)


RIG_SCRIPT = """
import _QV_API_PythonPackage as qv
system = qv.new_ControlSystem()
rig = qv.new_KTRFraming()
qv.KTRFraming_zaberPort_set(rig, {port!r})
qv.KTRFraming_initialize(rig, system)
for axis in (qv.KTRFraming_zaberDevice1Axis(rig), qv.KTRFraming_zaberDevice2Axis(rig)):
    qv.PhysicalAxisControlInfo_maxVelLimit_set(axis, 2000.0)
qv.KTRFraming_stageVelocity_set(rig, 1000.0)
qv.KTRFraming_chartCenterFrame_Go_CameraCenterFrame(rig, qv.new_Vector3D(0.0, 99.3, 1000.0))
at = qv.KTRFraming_chartCenterFrame_CameraCenterFrame_get(rig)
say("at", qv.Vector3D_x_get(at), qv.Vector3D_y_get(at), qv.Vector3D_z_get(at))
back = qv.KTRFraming_cameraCenterFrame_To_homeFrame(rig, at)
say("home", qv.Vector3D_x_get(back), qv.Vector3D_y_get(back), qv.Vector3D_z_get(back))
try:
    qv.KTRFraming_chartCenterFrame_Go_CameraCenterFrame(rig, qv.new_Vector3D(0.0, 99.3, 1500.0))
except RuntimeError as error:
    say("refused", "outside the axis travel" in str(error))
qv.ControlSystem_unInitialize(system)
"""


def test_a_ktr_rig_moves_in_its_chart_frame_on_the_emulated_stand():
    code, output, requests = run_against_zaber_emulator(RIG_SCRIPT, "ktr", timeout=90)
    assert code == 0, output
    lines = output.splitlines()
    printed = {line.split()[0]: line.split()[1:] for line in lines if line.split()[:1] in (["at"], ["home"])}
    assert [float(v) for v in printed["at"]] == pytest.approx([0, 99.3, 1000], abs=0.01)
    assert [float(v) for v in printed["home"]] == pytest.approx([148.88, 0, -120], abs=0.01)
    assert "refused True" in lines
    moves = [r.split() for r in requests if " move abs " in r]
    # The X stage (address 2) to 148.88 mm and the Z stage (address 1) to 120 mm, in microsteps.
    targets = {int(m[0]): int(m[4]) * 0.047625e-3 for m in moves}
    assert len(moves) == 2
    assert targets[2] == pytest.approx(148.88, abs=1e-3)
    assert targets[1] == pytest.approx(120, abs=1e-3)
