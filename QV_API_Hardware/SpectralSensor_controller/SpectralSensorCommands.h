// Command package, state record, status and measurement record of the spectral sensor. One
// command takes one measurement; its state record holds the parsed measurement record.
#pragma once

#include "QV_API/Export.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QV_API/CommandPackages.h"
#include "QV_API/CommandStateInfo.h"
#include "QV_API/CommandStatus.h"

namespace QV_API_EXPORT Kelvara {

// One measurement record as fixed-size members. A text member ends at its first zero byte, or at
// the end of its width when it has none (so read it with its width, never as a C string).
class SpectralSensor_SpecDataInfo {
public:
    char iType[10];
    uint16_t iVer;
    char Mark[24];
    float fLx;
    float fEfc;
    float cct;
    float duv;
    float x;
    float y;
    float u;
    float v;
    float u2;
    float v2;
    float Ra;
    float Ri[15];
    float fSP;
    float DominantWave;
    float Purity;
    float HlafWidth;
    float PeakWave;
    float CentreWave;
    float CentroidWave;
    float fRraito;
    float fGraito;
    float fBraito;
    float IntegTime0;
    float VPeak;
    float VDark;
    float VDarkDAC;
    char TestDate[11];
    char TestTime[9];
    float Spect1nmData[671];
    float StartTestWave;
    float EndTestWave;
    int StartTestWaveIdx;
    int EndTestWaveIdx;

    // Zero-filled.
    SpectralSensor_SpecDataInfo();
};

#ifndef SWIG
// The record the sensor sends after the read command's answer, in bytes (numbers little-endian).
inline constexpr size_t spectralRecordSize = 2912;
// The spectrum covers 380 nm to 1050 nm in 1 nm steps.
inline constexpr int spectrumFirstWave_nm = 380;
inline constexpr int spectrumLength = 671;

// Parses one record field by field; false when `size` is not spectralRecordSize. The wavelength
// indices are the wavelengths truncated to an int minus 380, held within 0 to 670 so they always
// point into the spectrum.
bool parseSpectralRecord(const uint8_t* bytes, size_t size, SpectralSensor_SpecDataInfo& out);
// Why a parsed record cannot be a measurement, or "" when it can: a value that is not finite, or
// a measured range that cannot be placed on the spectrum (start after end, or no overlap with
// 380 to 1050 nm).
std::string spectralRecordFault(const SpectralSensor_SpecDataInfo& record);
// The fields of a record outside their textbook range, with their values ("x 1.2, Ri_3 104"), or
// "" when there are none. Such a record is kept as the sensor sent it.
std::string spectralRecordOddities(const SpectralSensor_SpecDataInfo& record);
#endif

class SpectralSensorUpdateStateInfo : public CommandStateInfo {
public:
    std::string iType;
    int iVer = 0;
    std::string Mark;
    float fLx = 0;
    float fEfc = 0;
    float cct = 0;
    float duv = 0;
    float x = 0;
    float y = 0;
    float u = 0;
    float v = 0;
    float u2 = 0;
    float v2 = 0;
    float Ra = 0;
    // Special colour-rendering indices R1 to R15.
    std::vector<float> Ri;
    float fSP = 0;
    float DominantWave = 0;
    float Purity = 0;
    float HlafWidth = 0;
    float PeakWave = 0;
    float CentreWave = 0;
    float CentroidWave = 0;
    float fRraito = 0;
    float fGraito = 0;
    float fBraito = 0;
    float IntegTime0 = 0;
    float VPeak = 0;
    float VDark = 0;
    float VDarkDAC = 0;
    std::string TestDate;
    std::string TestTime;
    // Element i belongs to 380 + i nm.
    std::vector<float> Spect1nmData;
    float StartTestWave = 0;
    float EndTestWave = 0;
    int StartTestWaveIdx = 0;
    int EndTestWaveIdx = 0;

    std::string className() override;
    static std::string staticClassName();
#ifndef SWIG
    // Every field is served, in this order; Ri as "Ri_1" to "Ri_15", the spectrum as
    // "Spect1nmData[0]" to "Spect1nmData[670]".
    void visitFields(FieldVisitor& v) override;
    void takeRecord(const SpectralSensor_SpecDataInfo& record);
#endif
};

class SpectralSensorCommandStatus : public CommandStatus {
public:
    std::string className() override;
    static std::string staticClassName();
    // The state record, or null when there is none or it is of another type.
    SpectralSensorUpdateStateInfo* stateInfo();
};

// One measurement with the given integration time.
class SpectralSensorCommand_Update : public DeviceCommandPackage {
public:
    // The sensor's integration time in microseconds; below 1000000 is refused.
    int integralTime_US = 1000000;

    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<CommandStateInfo> createCommandStateInfo() override;
    std::shared_ptr<CommandStatus> createCommandStatus() override;
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
#ifndef SWIG
    // integralTime_US is served and taken from the network; an update package copies only
    // continuous.
    void visitFields(FieldVisitor& v) override;
#endif
};

} // namespace Kelvara
