// The bundle loaded and called as MATLAB calls it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

#include "QV_API_MATLABPackage/BundleCaller.h"

namespace {

using namespace qvtest;

// Builds one Bundle on the first call and hands the same one to each later caller, so the tests
// share its state. An object created through it has to be released through it as well.
const Bundle& bundle()
{
    static Bundle b;
    return b;
}

// The names of the defined dynamic symbols.
std::vector<std::string> exportedSymbols(const std::string& path)
{
    // An nm that cannot start or cannot read the file leaves this list empty rather than raising
    // an error. The caller's comparison with a non-empty list then fails.
    std::vector<std::string> names;
    if (FILE* nm = popen(("nm -D --defined-only --format=just-symbols '" + path + "' 2>/dev/null").c_str(), "r")) {
        // just-symbols prints a bare name on each line, so no columns need parsing. strcspn gives
        // the length up to the newline, or the whole text if there is none, and so drops the line
        // end.
        for (char line[4096]; fgets(line, sizeof line, nm);)
            names.emplace_back(line, strcspn(line, "\n"));
        pclose(nm);
    }
    return names;
}

// Compares the whole list, so an extra symbol, a missing entry or an empty listing each fails the
// test.
TEST(BundleExports, OnlyTheEntry)
{
    EXPECT_EQ(exportedSymbols(bundlePath()), std::vector<std::string>{"cppGetPassThrough"});
}

// Keys are plain text. D/ releases an object, A/ constructs one, MF/ calls a member function, F/ a
// free function, DM/ reads or writes a data member and V/ works on arrays. Argument types follow @
// and the result type follows #.
TEST(BundleKeys, LiteralKeysAnswerAFunction)
{
    // The keys are only looked up, never called, so entries such as signalHandler and
    // initializeDevices have no effect here.
    for (const char* key : {"D/Kelvara::CommandStateInfo", "V/float/createByData",
                            "MF/Kelvara::ControlSystem/initializeDevices#[void]",
                            "MF/static/Kelvara::ControlSystem/staticClassName#[std::string]",
                            "A/Kelvara::Vector3D@[float],[float],[float]",
                            "DM/?get/Kelvara::MovementStateInfo/currentPos",
                            "DM/?set/Kelvara::MovementStateInfo/currentPos", "F/Kelvara::basicFunc@[int],[int]#[int]",
                            "MF/Kelvara::ControlSystem/addDeviceCommandAlias@[std::string],[Kelvara::DeviceCommandPackage]Ptr#[Kelvara::CommandStatus]Ptr",
                            "A/Kelvara::ControlSystem@[Kelvara::ControlSystem]Ref", "A/Kelvara::Vector3D@[Kelvara::Vector3D]ConstRef",
                            "F/Kelvara::signalHandler@[int]#[void]", "MF/Kelvara::LedLightBoxControllerBase/disconnect@[bool]#[void]"})
        EXPECT_NE(bundle().find(key), nullptr) << key;
}

// A key must match in full. initializeDevices without its #[void] is unknown, and so is basicFunc
// with a float result, because the result type is part of the key. Arrays of ControlSystem do have
// createBySize and setElem keys, but no append.
TEST(BundleKeys, UnknownOrIncompleteKeysAnswerNull)
{
    for (const char* key : {"MF/Kelvara::ControlSystem/initializeDevices", "", "D/Kelvara::NoSuchClass",
                            "F/Kelvara::basicFunc@[int],[int]#[float]", "V/Kelvara::ControlSystem/append",
                            // Copies that would share a controller's or status's internals have no key.
                            "A/Kelvara::DummyController@[Kelvara::DummyController]ConstRef",
                            "A/Kelvara::CommandStatus@[Kelvara::CommandStatus]ConstRef"})
        EXPECT_EQ(bundle().find(key), nullptr) << key;
    // A null pointer is a different case from the empty key in the loop and must also answer null.
    EXPECT_EQ(bundle().find(nullptr), nullptr);
}

TEST(BundleCalls, BasicFunc)
{
    // 6 times 7 gives 42. The inputs cross as 64-bit integers although the function takes int;
    // BundleFaults covers a value that does not fit.
    EXPECT_EQ(asI64(bundle().value("F/Kelvara::basicFunc@[int],[int]#[int]", {i64(6), i64(7)})), 42);
}

// A control system with one dummy controller and device, as a MATLAB script builds it.
struct Rig {
    // These handles are plain MATLAB values. Dropping one does not release the object behind it
    // here, so the destructor releases each by its D/ key.
    md::Array system = bundle().value("A/Kelvara::ControlSystem", {});
    md::Array controller = bundle().value("A/Kelvara::DummyController", {});
    md::Array device = bundle().value("A/Kelvara::DummyDeviceInfo", {});

    Rig()
    {
        // The order matters: the controller gets its device first, the system then gets the
        // controller, and initialising comes last so that it finds both in place. A
        // DummyDeviceInfo is passed where the key names a DeviceInfo pointer, so this also
        // exercises the conversion to a base class.
        bundle().run("MF/Kelvara::DeviceController/addDeviceInfo@[Kelvara::DeviceInfo]Ptr#[void]", {controller, device});
        bundle().run("MF/Kelvara::ControlSystem/addDeviceController@[Kelvara::DeviceController]Ptr#[void]", {system, controller});
        bundle().run("MF/Kelvara::ControlSystem/initializeController@[Kelvara::DeviceController]Ptr#[void]", {system, controller});
    }
    ~Rig()
    {
        // Release runs from the holder to the held: the system was given the controller's pointer
        // and the controller the device's, so neither is left pointing at an object that is
        // already gone.
        bundle().run("D/Kelvara::ControlSystem", {system});
        bundle().run("D/Kelvara::DummyController", {controller});
        bundle().run("D/Kelvara::DummyDeviceInfo", {device});
    }
};

TEST(BundleCalls, ValuesRoundTrip)
{
    // float arguments and results, members read and written.
    md::Array v = bundle().value("A/Kelvara::Vector3D@[float],[float],[float]", {dbl(1.5), dbl(-2), dbl(3.25)});
    // Exact comparison works because 1.5, -2, 3.25 and 0.5 have exact float forms, so going from
    // double to float and back loses nothing. A value such as 0.1 would come back changed.
    EXPECT_EQ(asDouble(bundle().value("DM/?get/Kelvara::Vector3D/y", {v})), -2.0);
    bundle().run("DM/?set/Kelvara::Vector3D/x", {v, dbl(0.5)});
    EXPECT_EQ(asDouble(bundle().value("DM/?get/Kelvara::Vector3D/x", {v})), 0.5);
    // A bool result arrives as an integer, 0 or 1. Here x is 0.5, y is -2 and z is 3.25, so the
    // vector is not zero.
    EXPECT_EQ(asI64(bundle().value("MF/Kelvara::Vector3D/IsZero#[bool]", {v})), 0);
    // An object by value through a free function, its result a new object MATLAB owns.
    md::Array moved = bundle().value("F/Kelvara::KTR_ECOSYSTEM::zaber_To_HomeSpace@[Kelvara::Vector3D]#[Kelvara::Vector3D]", {v});
    // A non-zero sharedPtrAddress shows that the bundle keeps this object for the caller, which is
    // why it needs its own D/ call.
    EXPECT_NE(field(moved, "sharedPtrAddress"), 0u);
    bundle().run("D/Kelvara::Vector3D", {moved});
    // The copy constructor copies.
    md::Array copy = bundle().value("A/Kelvara::Vector3D@[Kelvara::Vector3D]ConstRef", {v});
    // Only x was changed after construction, so z still holds 3.25 in the copy. The copy and the
    // source are then released separately, as two objects.
    EXPECT_EQ(asDouble(bundle().value("DM/?get/Kelvara::Vector3D/z", {copy})), 3.25);
    bundle().run("D/Kelvara::Vector3D", {copy});
    bundle().run("D/Kelvara::Vector3D", {v});

    // int, bool and text members, reached on a derived object through the base class (a
    // DeviceInfo's HardwareInfo part lies after its vtable pointer).
    md::Array device = bundle().value("A/Kelvara::DummyDeviceInfo", {});
    // A device that no controller has initialised reads -1, while the one in Rig reads 0 once it
    // is initialised. Reading at the object's own address without moving to the HardwareInfo part
    // would hit the vtable pointer instead.
    EXPECT_EQ(asI64(bundle().value("DM/?get/Kelvara::HardwareInfo/apiDeviceId", {device})), -1);
    bundle().run("DM/?set/Kelvara::HardwareInfo/alias", {device, text("stage left")});
    EXPECT_EQ(asText(bundle().value("DM/?get/Kelvara::HardwareInfo/alias", {device})), "stage left");
    bundle().run("D/Kelvara::DummyDeviceInfo", {device});

    md::Array state = bundle().value("A/Kelvara::MovementStateInfo", {});
    // Bool members take an integer too, but only 0 or 1: BundleFaults expects 2 to be refused for
    // this same member.
    bundle().run("DM/?set/Kelvara::MovementStateInfo/homing", {state, i64(1)});
    EXPECT_EQ(asI64(bundle().value("DM/?get/Kelvara::MovementStateInfo/homing", {state})), 1);
    bundle().run("D/Kelvara::MovementStateInfo", {state});

    // An enumeration crosses as its number.
    md::Array package = bundle().value("A/Kelvara::MovementCommandPackage", {});
    bundle().run("DM/?set/Kelvara::MovementCommandPackage/units", {package, i64(1)});
    EXPECT_EQ(asI64(bundle().value("DM/?get/Kelvara::MovementCommandPackage/units", {package})), 1);
    // 2 to the power 40 has 32 zero low bits, so cutting it to 32 bits would turn it into 0. The
    // range has to be checked before the number is narrowed.
    EXPECT_FALSE(bundle().call("DM/?set/Kelvara::MovementCommandPackage/units", {package, i64(int64_t(1) << 40)}).ok());
    bundle().run("D/Kelvara::MovementCommandPackage", {package});

    // The light box controller's own disconnect key reaches the base controller's.
    md::Array box = bundle().value("A/Kelvara::LedLightBoxController", {});
    // One handle serves under the keys of three classes: its own for creation and release,
    // LedLightBoxControllerBase for disconnect and DeviceController for isConnected.
    bundle().run("MF/Kelvara::LedLightBoxControllerBase/disconnect@[bool]#[void]", {box, i64(1)});
    EXPECT_EQ(asI64(bundle().value("MF/Kelvara::DeviceController/isConnected#[bool]", {box})), 0);
    bundle().run("D/Kelvara::LedLightBoxController", {box});
}

TEST(BundleArrays, NumericDataRoundTrip)
{
    // One row: a vector; two rows: a fixed block with the data's element count.
    for (const md::ArrayDimensions& dims : {md::ArrayDimensions{1, 4}, md::ArrayDimensions{2, 2}}) {
        // Four elements fill both shapes, 1 by 4 and 2 by 2. The comparison further down is float
        // against float, so even 1e30f must come back exactly.
        const std::vector<float> values{0.5f, -1.0f, 2.25f, 1e30f};
        md::Array data = factory().createArray<float>(dims, values.data(), values.data() + 4);
        md::Array container = bundle().value("V/float/createByData", {data});
        // addressType tells the two kinds of container apart: 0 is a vector that can grow, 1 a
        // block of fixed size.
        EXPECT_EQ(field(container, "addressType"), dims[0] == 1 ? 0u : 1u);
        // Indexes start at 0 and run through the elements in storage order whatever the shape, so
        // index 2 is the third value, 2.25, in both rounds.
        EXPECT_EQ(asDouble(bundle().value("V/float/getElem", {container, i64(2)})), 2.25);
        md::TypedArray<float> back(bundle().value("V/float/convert", {container}));
        EXPECT_EQ(std::vector<float>(back.begin(), back.end()), values);
        EXPECT_EQ(asI64(bundle().value("V/float/isSameArray", {container, container})), 1);
        bundle().run("V/float/delete", {container});
        // The handle still carries the old address after the first delete. The second delete must
        // therefore be answered with an error and not free the memory again.
        EXPECT_FALSE(bundle().call("V/float/delete", {container}).ok()) << "freed twice";
    }
}

TEST(BundleCalls, CommandThroughTheControlSystem)
{
    Rig rig;
    // The key asks for a float and the input is a double, so the delay of 0.01 is narrowed on the
    // way in. A pointer result comes back as a handle whose address field holds the pointer.
    md::Array status = bundle().value("MF/Kelvara::ControlSystem/delay@[Kelvara::DeviceInfo]Ptr,[float]#[Kelvara::CommandStatus]Ptr",
                                      {rig.system, rig.device, dbl(0.01)});
    // Everything below uses this status, so a null address ends the test here.
    ASSERT_NE(field(status, "address"), 0u);
    // The status belongs to its device: MATLAB dropping its handle frees nothing.
    Outcome dropped = bundle().call("D/Kelvara::CommandStatus", {status});
    // Checked with ASSERT because the next line reads errors[0], which must exist.
    ASSERT_EQ(dropped.errors.size(), 1u);
    EXPECT_EQ(dropped.errors[0].first, "mwCppInterfaceException");
    // runFull comes before the success and busy checks, since those describe the command once it
    // has finished. That it works at all also shows that the refused release left the status
    // alive.
    EXPECT_EQ(asI64(bundle().value("MF/Kelvara::CommandStatus/runFull#[bool]", {status})), 1);
    EXPECT_EQ(asI64(bundle().value("MF/Kelvara::CommandStatus/isSuccessful#[bool]", {status})), 1);
    // The flags and the device's active command are atomics, read as their values.
    EXPECT_EQ(asI64(bundle().value("DM/?get/Kelvara::CommandStatus/busy", {status})), 0);
    // The device still names this command after it has finished, so both handles must hold the
    // same address.
    EXPECT_EQ(field(bundle().value("DM/?get/Kelvara::DeviceInfo/activeCommand", {rig.device}), "address"), field(status, "address"));
    // Internals are seen by address only.
    EXPECT_NE(field(bundle().value("DM/?get/Kelvara::CommandStatus/internals", {status}), "address"), 0u);
}

TEST(BundleCalls, SharedPointers)
{
    md::Array package = bundle().value("A/Kelvara::ZaberCommandSetAxisMovement", {});
    // std::__1 is libc++'s inline namespace. Because keys are matched as text, it has to be
    // spelled out in each key that names a shared pointer.
    md::Array shared = bundle().value(
        "MF/Kelvara::DeviceCommandPackage/createSharedPtr#[std::__1::shared_ptr<Kelvara::DeviceCommandPackage>]", {package});
    md::Array cast = bundle().value("F/Kelvara::As_ZaberCommandSetAxisMovement@[std::__1::shared_ptr<Kelvara::DeviceCommandPackage>]#"
                                    "[std::__1::shared_ptr<Kelvara::ZaberCommandSetAxisMovement>]",
                                    {shared});
    EXPECT_NE(field(cast, "address"), 0u);
    // Both shared pointers are released by the base class's key, although the cast one points to
    // the derived class. The package they were made from is a separate object and is released by
    // its own key afterwards.
    for (const md::Array& h : {cast, shared})
        bundle().run("D/Kelvara::DeviceCommandPackage", {h});
    bundle().run("D/Kelvara::ZaberCommandSetAxisMovement", {package});
}

TEST(BundleArrays, VectorAndFixedMembers)
{
    // A byte vector member written from a MATLAB array and read back in place.
    const std::vector<uint8_t> bytes{1, 2, 250};
    md::Array data = factory().createArray<uint8_t>({1, 3}, bytes.data(), bytes.data() + 3);
    md::Array container = bundle().value("V/unsigned char/createByData", {data});
    EXPECT_EQ(field(container, "addressType"), 0u);
    md::Array package = bundle().value("A/Kelvara::CommunicationCommandPackage", {});
    bundle().run("DM/?set/Kelvara::CommunicationCommandPackage/outgoingBuffer", {package, container});
    // The container is deleted before the member is read, so the read below succeeds only if the
    // setter copied the bytes rather than keeping a reference to the container.
    bundle().run("V/unsigned char/delete", {container});
    md::Array member = bundle().value("DM/?get/Kelvara::CommunicationCommandPackage/outgoingBuffer", {package});
    EXPECT_EQ(field(member, "dimensions"), 3u);
    md::TypedArray<uint8_t> back(bundle().value("V/unsigned char/convert", {member}));
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.end()), bytes);
    // The handle refers to the member itself, so appending changes the package's buffer. The
    // handle's own dimensions field is a value taken earlier and still says 3; updateMDA returns a
    // handle with the current count, 4.
    bundle().run("V/unsigned char/append", {member, i64(7)});
    EXPECT_EQ(field(bundle().value("V/unsigned char/updateMDA", {member}), "dimensions"), 4u);
    // A member's container is never freed through "V/.../delete".
    EXPECT_FALSE(bundle().call("V/unsigned char/delete", {member}).ok());
    bundle().run("D/Kelvara::CommunicationCommandPackage", {package});
    // Once its object is gone, the member's container names nothing.
    Outcome stale = bundle().call("V/unsigned char/convert", {member});
    ASSERT_EQ(stale.errors.size(), 1u);
    // rfind with position 0 matches only at the start, so this tests for a prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(stale.errors[0].second.rfind("UnknownArray", 0), 0u);

    // A fixed array member: its first element's address, its length, no write key.
    md::Array record = bundle().value("A/Kelvara::SpectralSensor_SpecDataInfo", {});
    md::Array mark = bundle().value("DM/?get/Kelvara::SpectralSensor_SpecDataInfo/Mark", {record});
    // Fixed arrays carry the same addressType as the 2 by 2 block above. The handle is borrowed
    // from the record, so only the record is released.
    EXPECT_EQ(field(mark, "addressType"), 1u);
    EXPECT_EQ(field(mark, "dimensions"), 24u);
    EXPECT_EQ(bundle().find("DM/?set/Kelvara::SpectralSensor_SpecDataInfo/Mark"), nullptr);
    bundle().run("D/Kelvara::SpectralSensor_SpecDataInfo", {record});
}

TEST(BundleArrays, ClassArrays)
{
    md::Array objs = bundle().value("V/Kelvara::TQTestObj/createBySize", {i64(2)});
    // Element handles point into the array and are not released on their own; they go when the
    // array is deleted.
    md::Array second = bundle().value("V/Kelvara::TQTestObj/getElem", {objs, i64(1)});
    bundle().run("DM/?set/Kelvara::TQTestObj/n", {second, i64(5)});
    md::Array other = bundle().value("A/Kelvara::TQTestObj", {});
    bundle().run("DM/?set/Kelvara::TQTestObj/n", {other, i64(9)});
    bundle().run("V/Kelvara::TQTestObj/setElem", {objs, i64(0), other});
    // The array starts with indexes 0 and 1, so the appended element is index 2 and must read 9.
    // Growing may move the elements, so second, fetched earlier, is not used again and third is
    // fetched afterwards.
    bundle().run("V/Kelvara::TQTestObj/append", {objs, other});
    md::Array third = bundle().value("V/Kelvara::TQTestObj/getElem", {objs, i64(2)});
    EXPECT_EQ(asI64(bundle().value("DM/?get/Kelvara::TQTestObj/n", {third})), 9);
    bundle().run("V/Kelvara::TQTestObj/delete", {objs});
    // The array is already gone, yet other still needs its own release: setElem and append did not
    // hand it over to the array.
    bundle().run("D/Kelvara::TQTestObj", {other});
}

// MATLAB handles Ctrl-C itself: the library's crash handler, installed by a control system,
// passes an interrupt on to the handler the host had.
TEST(BundleHost, InterruptReachesTheHostsHandler)
{
    // A static variable can be used in the lambda without a capture, and only a lambda without
    // captures converts to the plain function pointer that sa_handler takes. volatile sig_atomic_t
    // is the type a signal handler may write portably.
    static volatile sig_atomic_t hostSaw = 0;
    struct sigaction host{}, previous{};
    host.sa_handler = [](int) { hostSaw = 1; };
    sigemptyset(&host.sa_mask);
    // The host's handler has to be in place before the control system is created, because the
    // library can only pass the signal on to a handler it finds at that time.
    ASSERT_EQ(sigaction(SIGINT, &host, &previous), 0);
    md::Array system = bundle().value("A/Kelvara::ControlSystem", {});
    struct sigaction now{};
    // A null new action makes sigaction report the current handler without changing it.
    sigaction(SIGINT, nullptr, &now);
    // The host's handler was installed with no flags, so SA_SIGINFO shows that another one has
    // replaced it. Without this check the signal could reach the host's handler directly and the
    // test would prove nothing about passing it on.
    ASSERT_TRUE(now.sa_flags & SA_SIGINFO) << "the library's handler is not installed";
    // raise returns only after the handler has run, so hostSaw can be read on the next line.
    std::raise(SIGINT);
    EXPECT_EQ(hostSaw, 1);
    bundle().run("D/Kelvara::ControlSystem", {system});
    // Puts back the handler saved above, so that a later interrupt does not end in this test's
    // lambda.
    sigaction(SIGINT, &previous, nullptr);
}

struct Fault {
    const char* what;
    std::string key;
    // A function rather than a ready list, so a row's objects are created only when that row runs.
    std::function<std::vector<md::Array>()> inputs;
    // Compared in full, unlike the message, of which only the start has to match.
    const char* identifier;
    const char* message; // prefix
};

TEST(BundleFaults, EachReportedThroughTheErrorCallback)
{
    // Static, like the objects below, so that the table's lambdas can use them without captures.
    // The constructor calls bundle(), so the Bundle is complete before the rig is and is destroyed
    // after it, which lets the rig's destructor still make its calls at exit.
    static Rig rig;
    static md::Array vec = bundle().value("A/Kelvara::Vector3D", {});
    static md::Array kept = [] {
        md::Array v = bundle().value("A/Kelvara::Vector3D", {});
        bundle().run("D/Kelvara::Vector3D", {v});
        return v; // released: its handle is stale now
    }();
    // A size given as two numbers makes a fixed block, which is what the row that tries to grow it
    // relies on.
    static md::Array block = bundle().value("V/float/createBySize", {factory().createArray<int64_t>({1, 2}, nullptr, nullptr)});
    // A size array with no elements gives an empty vector, so removeLast has nothing to remove.
    static md::Array empty = bundle().value("V/int/createBySize", {factory().createArray<int64_t>({0, 0})});
    // The identifier tells where a call failed: mwCppInterfaceException for the bundle's own
    // checks, its ForFunctionType form for a callback name that cannot be used, matlab::Exception
    // for an input of the wrong MATLAB type, and std::exception for something the library itself
    // threw.
    const std::vector<Fault> faults = {
        {"one input too few", "F/Kelvara::basicFunc@[int],[int]#[int]", [] { return std::vector<md::Array>{i64(6)}; },
         "mwCppInterfaceException", "NotMatchingFunction"},
        {"a device where a control system goes", "MF/Kelvara::ControlSystem/initializeDevices#[void]",
         [] { return std::vector<md::Array>{rig.device}; }, "mwCppInterfaceException", "AccessViolation"},
        {"a class ID outside the table", "MF/Kelvara::ControlSystem/initializeDevices#[void]",
         [] { return std::vector<md::Array>{handle(field(rig.system, "address"), 77777)}; }, "mwCppInterfaceException",
         "UnknownClassID"},
        {"a null object", "MF/Kelvara::Vector3D/IsZero#[bool]", [] { return std::vector<md::Array>{handle(0, field(vec, "classID"))}; },
         "mwCppInterfaceException", "NullArgument"},
        {"a null by-value argument", "F/Kelvara::KTR_ECOSYSTEM::zaber_To_HomeSpace@[Kelvara::Vector3D]#[Kelvara::Vector3D]",
         [] { return std::vector<md::Array>{handle(0, field(vec, "classID"))}; }, "mwCppInterfaceException", "NullArgument"},
        {"an int beyond int", "F/Kelvara::basicFunc@[int],[int]#[int]",
         [] { return std::vector<md::Array>{i64(int64_t(1) << 40), i64(1)}; }, "mwCppInterfaceException", "ValueOutOfRange"},
        {"a bool of 2", "DM/?set/Kelvara::MovementStateInfo/homing",
         [] { return std::vector<md::Array>{bundle().value("A/Kelvara::MovementStateInfo", {}), i64(2)}; },
         "mwCppInterfaceException", "ValueOutOfRange"},
        {"a double beyond float", "DM/?set/Kelvara::Vector3D/x", [] { return std::vector<md::Array>{vec, dbl(1e300)}; },
         "mwCppInterfaceException", "ValueOutOfRange"},
        {"a number that is no enumerator", "DM/?set/Kelvara::MovementCommandPackage/units",
         [] { return std::vector<md::Array>{bundle().value("A/Kelvara::MovementCommandPackage", {}), i64(7)}; },
         "mwCppInterfaceException", "ValueOutOfRange"},
        {"a number for a text", "DM/?set/Kelvara::HardwareInfo/alias", [] { return std::vector<md::Array>{rig.device, dbl(1)}; },
         "matlab::Exception", "Invalid array type"},
        {"the library throws", "F/Kelvara::throwTestException#[int]", [] { return std::vector<md::Array>{}; }, "std::exception",
         "Throwing test error"},
        {"signalHandler", "F/Kelvara::signalHandler@[int]#[void]", [] { return std::vector<md::Array>{i64(15)}; },
         "mwCppInterfaceException", "Refused"},
        {"a stale handle", "D/Kelvara::Vector3D", [] { return std::vector<md::Array>{kept}; }, "mwCppInterfaceException", "NotOwned"},
        {"a forged handle", "D/Kelvara::Vector3D",
         [] { return std::vector<md::Array>{keptHandle(field(vec, "address"), field(vec, "classID"), 0x1000)}; },
         "mwCppInterfaceException", "NotOwned"},
        {"a handle of another class", "D/Kelvara::ControlSystem", [] { return std::vector<md::Array>{vec}; },
         "mwCppInterfaceException", "NotOwned"},
        {"a borrowed pointer", "D/Kelvara::DummyDeviceInfo",
         [] { return std::vector<md::Array>{handle(field(rig.device, "address"), field(rig.device, "classID"))}; },
         "mwCppInterfaceException", "NotOwned"},
        {"a function that is not there", "MF/Kelvara::DeviceController/setDisconnectCallback@[std::function<void(bool)>]#[void]",
         [] { return std::vector<md::Array>{rig.controller, text("clib.BrantelControl.Kelvara.noSuch")}; },
         "mwCppInterfaceExceptionForFunctionType", "FunctionNotFound"},
        {"a function of another form", "MF/Kelvara::DeviceController/setDisconnectCallback@[std::function<void(bool)>]#[void]",
         [] { return std::vector<md::Array>{rig.controller, text("clib.BrantelControl.Kelvara.basicFunc")}; },
         "mwCppInterfaceExceptionForFunctionType", "NotMatchingFunction"},
        {"an index past the end", "V/float/getElem", [] { return std::vector<md::Array>{block, i64(2)}; },
         "mwCppInterfaceException", "IndexOutOfRange"},
        {"a negative index", "V/float/setElem", [] { return std::vector<md::Array>{block, i64(-1), dbl(1)}; },
         "mwCppInterfaceException", "IndexOutOfRange"},
        {"growing a fixed block", "V/float/append", [] { return std::vector<md::Array>{block}; }, "mwCppInterfaceException",
         "FixedBlock"},
        {"shrinking an empty vector", "V/int/removeLast", [] { return std::vector<md::Array>{empty}; }, "mwCppInterfaceException",
         "EmptyArray"},
        {"dimensions that overflow", "V/float/createBySize",
         [] {
             // The product is 2 to the power 80, which wraps to 0 in 64 bits and would look like a
             // tiny array. The next row's single 2 to the power 40 does not overflow, but as
             // floats it would need 4 TiB, so it gets a different message.
             const std::vector<int64_t> dims{int64_t(1) << 40, int64_t(1) << 40};
             return std::vector<md::Array>{factory().createArray<int64_t>({1, 2}, dims.data(), dims.data() + 2)};
         },
         "mwCppInterfaceException", "DimensionOverflow"},
        {"an array too large", "V/float/createBySize", [] { return std::vector<md::Array>{i64(int64_t(1) << 40)}; },
         "mwCppInterfaceException", "ArrayTooLarge"},
        {"an array the bundle never made", "V/float/getElem",
         [] {
             // Starts from a genuine one-element container and swaps in the address of a live
             // Vector3D. Index 0 is in range and the memory is readable, so only a lookup of the
             // address among the known arrays can reject it.
             md::StructArray s(bundle().value("V/float/createBySize", {i64(1)}));
             s.setField(0, "address", factory().createScalar<uint64_t>(field(vec, "address")));
             return std::vector<md::Array>{s, i64(0)};
         },
         "mwCppInterfaceException", "UnknownArray"},
        {"a control system copied into an array element", "V/Kelvara::ControlSystem/setElem",
         [] {
             // The array, the index and the source are all valid, which leaves the copy itself as
             // the reason for refusal. In the next row the copy constructor does have a key, and
             // the error comes from the constructor throwing.
             return std::vector<md::Array>{bundle().value("V/Kelvara::ControlSystem/createBySize", {i64(1)}), i64(0), rig.system};
         },
         "mwCppInterfaceException", "CopyRefused"},
        {"the control system's copy constructor", "A/Kelvara::ControlSystem@[Kelvara::ControlSystem]Ref",
         [] { return std::vector<md::Array>{rig.system}; }, "std::exception", "NOT IMPLEMENTED"},
    };
    for (const Fault& fault : faults) {
        // Adds the row's description to each failure in this round, as all rows share the same
        // checks.
        SCOPED_TRACE(fault.what);
        Outcome o = bundle().call(fault.key, fault.inputs());
        // A call that fails must not hand back a result beside its error.
        EXPECT_TRUE(o.outputs.empty());
        ASSERT_EQ(o.errors.size(), 1u);
        EXPECT_EQ(o.errors[0].first, fault.identifier);
        EXPECT_EQ(o.errors[0].second.rfind(fault.message, 0), 0u) << o.errors[0].second;
    }
    // Nothing that was refused was freed: the objects still answer.
    EXPECT_EQ(asI64(bundle().value("MF/Kelvara::Vector3D/IsZero#[bool]", {vec})), 1);
    EXPECT_EQ(asI64(bundle().value("DM/?get/Kelvara::HardwareInfo/apiDeviceId", {rig.device})), 0);
}

} // namespace
