// DMX fixtures through an Enttec DMX USB PRO, found by its FTDI description "DMX USB PRO" and
// reached through the D2XX-shaped layer. After every colour change the whole universe goes to the
// widget (label 6). Also the Kino Flo profile: its fixture and colour classes and personality 3
// (RGB, 8 bit, 6 slots). A simulated controller opens nothing: its colour writes change the
// universe only.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>

#ifndef SWIG
#include <array>
#endif

#include "QV_API_Hardware/dmx_controller/DMXCodes.h"
#include "QV_API_Hardware/dmx_controller/DMXController.h"

namespace QV_API_EXPORT Kelvara {

// Kino Flo personalities: number, mode, resolution (bits) and slot count.
enum KinoFlo_Personalities {
    KinoFlo_P1_CCT_8b_3 = 1,
    KinoFlo_P2_GEL_8b_6 = 2,
    KinoFlo_P3_RGB_8b_6 = 3,
    KinoFlo_P4_FX_8b_8 = 4,
    KinoFlo_P5_xy_8b_3 = 5,
    KinoFlo_P6_CCT_16b_4 = 6,
    KinoFlo_P7_GEL_16b_7 = 7,
    KinoFlo_P8_RGB_16b_7 = 8,
    KinoFlo_P9_FX_16b_9 = 9,
    KinoFlo_P10_xy_16b_4 = 10,
    KinoFlo_P11_CCT_8b_3 = 11,
    KinoFlo_P12_CCT_16b_5 = 12,
    KinoFlo_P13_Gel_8b_3 = 13,
    KinoFlo_P14_Gel_16b_5 = 14,
    KinoFlo_P15_HS_8b_4 = 15,
    KinoFlo_P16_HS_16b_8 = 16,
    KinoFlo_P17_RGB_8b_5 = 17,
    KinoFlo_P18_RGB_16b_10 = 18,
    KinoFlo_P19_CIE_xy_8b_3 = 19,
    KinoFlo_P20_CIE_xy_16b_6 = 20,
    KinoFlo_P21_FX_8b_8 = 21,
    KinoFlo_P22_FX_16b_10 = 22,
    KinoFlo_P23_CCT_AND_HS_8b_7 = 23,
    KinoFlo_P24_CCT_AND_HS_16b_13 = 24,
    KinoFlo_P25_CCT_AND_RGB_8b_8 = 25,
    KinoFlo_P26_CCT_AND_RGB_16b_15 = 26,
    KinoFlo_P27_xy1_AND_xy2_8b_6 = 27,
    KinoFlo_P28_xy1_AND_xy2_16b_12 = 28,
    KinoFlo_P29_CCT_AND_TDRGB_8b_9 = 29,
    KinoFlo_P30_CCT_AND_TDRGB_16b_15 = 30,
};

// A Kino Flo fixture.
class KinoFloDeviceInfo : public DMXDeviceInfo {
public:
    std::string className() override;
    static std::string staticClassName();
};

// The colour of a Kino Flo fixture in personality 3: dimmer, cct, green-magenta, red, green,
// blue, fractions 0 to 1. Only red, green and blue are mirrored on the network; all six pass
// through the update package.
class KinoFloDeviceCommand_RGBColor8Bit : public DMXDeviceCommand_RGBColor8Bit {
public:
    float dimmer = 0;
    float cct = 0.5f;
    float greenMagenta = 0;

    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
#ifndef SWIG
    void visitFields(FieldVisitor& v) override;
#endif
};

#ifndef SWIG
class EntTecController_Internals;
#endif

class EntTecController : public dmxController {
public:
#ifndef SWIG
    // Made by init: the open widget, its parameters and the RDM transaction number.
    std::shared_ptr<EntTecController_Internals> internals;
#endif
    // FTDI device index the scan in init reached; 0 after deInit.
    int ftdiDevIndx = 0;

    std::string className() override;
    // Ends the colour loops and closes the widget.
    ~EntTecController() override;
    // Scans from index 0 for "DMX USB PRO", opens it and asks for its parameters. Raises
    // "no DMX USB PRO found" when no device matches (nothing is opened) and "Unable to Open D2XX
    // Device" when the match cannot be opened; false when the parameter exchange fails.
    bool init() override;
    bool deInit() override;
    bool issueCommand(CommandStatus* status) override;
    bool SetLighting(int deviceNumber, DeviceCommandPackage* package) override;
    // Slots l, 127, 0, 0, h, s.
    bool SetColorHSL(int deviceNumber, float h, float s, float l) override;
    // Slots 127, 127, 0, red, green, blue.
    bool SetColorRGB(int deviceNumber, float r, float g, float b) override;
    // Sends the RDM discovery broadcast (after asking the widget's serial number for its source
    // UID), but no message carries the personality to a fixture, so this reports false.
    bool SetDMXPersonality(int deviceNumber, int personality) override;
    // Slots dimmer, cct, greenMagenta, red, green, blue.
    virtual bool Set_KinoFlo_P3_RGB_8b_6(int deviceNumber, float dimmer, float cct, float greenMagenta, float red,
                                         float green, float blue);
    static std::string staticClassName();

#ifndef SWIG
    // The widget's parameter reply of the last open: firmware low, firmware high, break time,
    // mark-after-break time, refresh rate.
    std::array<uint8_t, 5> widgetParameters();
    // A widget is open.
    bool isOpen();

private:
    bool OpenDevice(int index);
    // Sends the universe (label 6); a simulated interface sends nothing but takes the line's time.
    // The universe lock is held by the caller.
    bool UpdateDMXOut();
    void closePort();
#endif
};

} // namespace Kelvara
