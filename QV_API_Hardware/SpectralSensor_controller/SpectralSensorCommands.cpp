/*
 * Turns a spectral sensor's fixed-size binary record into named values and judges them.
 * parseSpectralRecord decodes the bytes into a plain struct, spectralRecordFault gives the reason
 * a record is unusable, and spectralRecordOddities lists values outside their usual bounds.
 * takeRecord then copies the struct into the command state, whose visitFields exposes it by name.
 * Parsing checks only the pointer and size, so faults have to be asked for separately. The status
 * and command classes at the end tie that state type to the update command.
 */
#include "QV_API_Hardware/SpectralSensor_controller/SpectralSensorCommands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <cstring>

namespace Kelvara {

namespace {

uint16_t u16le(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

float f32le(const uint8_t* p)
{
    // Each byte is widened to unsigned before its shift, since a promoted byte shifted by 24 could
    // reach the sign bit of an int. The shifts also make the result independent of the host's byte
    // order: 00 00 80 3F becomes 0x3F800000, which is 1.0.
    const uint32_t bits = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A text field: its bytes up to the first zero, the rest of the member zero-filled.
template <size_t N> void copyText(char (&to)[N], const uint8_t* from)
{
    // The destination's size N also decides how many input bytes are examined, so resizing a
    // member changes what is read. A text that fills all N bytes is stored without a terminating
    // zero.
    const void* zero = std::memchr(from, 0, N);
    const size_t length = zero ? size_t(static_cast<const uint8_t*>(zero) - from) : N;
    std::memset(to, 0, N);
    std::memcpy(to, from, length);
}

template <size_t N> std::string textOf(const char (&field)[N])
{
    // The search stops at N because a full field has no zero; treating it as a C string would run
    // into the next member.
    const void* zero = std::memchr(field, 0, N);
    return std::string(field, zero ? size_t(static_cast<const char*>(zero) - field) : N);
}

// Reads consecutive little-endian floats.
class FloatCursor {
public:
    // The cursor knows no end; whoever creates it must have checked that enough bytes follow.
    explicit FloatCursor(const uint8_t* at) : at(at) {}
    float next()
    {
        const float value = f32le(at);
        at += 4;
        return value;
    }
    void skip() { at += 4; }

private:
    const uint8_t* at;
};

// Truncated toward zero, minus 380, held within the spectrum so nothing reads outside it (379.5
// gives 0). A wavelength that is not finite gives 0; such a record is refused anyway.
int waveIndex(float wave_nm)
{
    if (!std::isfinite(wave_nm))
        return 0;
    // The clamp comes before the cast because converting a float beyond int's range is undefined.
    // For example 550.7 truncates to 550 and gives index 170, while a huge value gives the last
    // index.
    const float lastIndex = float(spectrumLength - 1);
    const float index = std::clamp(std::trunc(wave_nm) - float(spectrumFirstWave_nm), 0.0f, lastIndex);
    return int(index);
}

} // namespace

// Every member is a number or an array of them: all-zero bytes are the zero record.
SpectralSensor_SpecDataInfo::SpectralSensor_SpecDataInfo() { std::memset(static_cast<void*>(this), 0, sizeof *this); }

bool parseSpectralRecord(const uint8_t* bytes, size_t size, SpectralSensor_SpecDataInfo& out)
{
    // Every fixed offset below relies on this check. A refused record leaves the output untouched.
    if (!bytes || size != spectralRecordSize)
        return false;
    copyText(out.iType, bytes);
    out.iVer = u16le(bytes + 10);
    copyText(out.Mark, bytes + 12);

    // The order of these calls is the wire format: moving or dropping one shifts every value after
    // it. Ten floats, the skipped one, Ra, the 15 of Ri and 14 more make 41, so the cursor ends at
    // 36 + 41 * 4 = 200, where the date begins.
    FloatCursor f(bytes + 36);
    out.fLx = f.next();
    out.fEfc = f.next();
    out.cct = f.next();
    out.duv = f.next();
    out.x = f.next();
    out.y = f.next();
    out.u = f.next();
    out.v = f.next();
    out.u2 = f.next();
    out.v2 = f.next();
    f.skip(); // a value the sensor sends that nothing uses
    out.Ra = f.next();
    for (float& ri : out.Ri)
        ri = f.next();
    out.fSP = f.next();
    out.DominantWave = f.next();
    out.Purity = f.next();
    out.HlafWidth = f.next();
    out.PeakWave = f.next();
    out.CentreWave = f.next();
    out.CentroidWave = f.next();
    out.fRraito = f.next();
    out.fGraito = f.next();
    out.fBraito = f.next();
    out.IntegTime0 = f.next();
    out.VPeak = f.next();
    out.VDark = f.next();
    out.VDarkDAC = f.next();

    copyText(out.TestDate, bytes + 200);
    copyText(out.TestTime, bytes + 211);
    FloatCursor spectrum(bytes + 220);
    for (float& value : out.Spect1nmData)
        value = spectrum.next();
    out.StartTestWave = f32le(bytes + 2904);
    out.EndTestWave = f32le(bytes + 2908);
    // The indices are derived here, not sent. They stay within the spectrum even when the measured
    // range does not, so they cannot reveal a bad range; spectralRecordFault compares the
    // wavelengths themselves.
    out.StartTestWaveIdx = waveIndex(out.StartTestWave);
    out.EndTestWaveIdx = waveIndex(out.EndTestWave);
    return true;
}

namespace {

// Calls `check(name, value)` for every number of a record, Ri as "Ri_1" to "Ri_15" and the
// spectrum as "Spect1nmData[i]".
template <typename Check> void forEachNumber(const SpectralSensor_SpecDataInfo& r, Check check)
{
    // A float member added to the record must be added here too, or spectralRecordFault will not
    // notice when it is not finite. The version and the two indices are left out because they come
    // from integers.
    const std::pair<const char*, float> named[] = {
        {"fLx", r.fLx},           {"fEfc", r.fEfc},           {"cct", r.cct},
        {"duv", r.duv},           {"x", r.x},                 {"y", r.y},
        {"u", r.u},               {"v", r.v},                 {"u2", r.u2},
        {"v2", r.v2},             {"Ra", r.Ra},               {"fSP", r.fSP},
        {"DominantWave", r.DominantWave}, {"Purity", r.Purity}, {"HlafWidth", r.HlafWidth},
        {"PeakWave", r.PeakWave}, {"CentreWave", r.CentreWave}, {"CentroidWave", r.CentroidWave},
        {"fRraito", r.fRraito},   {"fGraito", r.fGraito},     {"fBraito", r.fBraito},
        {"IntegTime0", r.IntegTime0}, {"VPeak", r.VPeak},     {"VDark", r.VDark},
        {"VDarkDAC", r.VDarkDAC}, {"StartTestWave", r.StartTestWave}, {"EndTestWave", r.EndTestWave},
    };
    for (const auto& [name, value] : named)
        check(std::string(name), value);
    // The names count from 1 here and from 0 for the spectrum, as in visitFields, so a fault names
    // the same field the state shows.
    for (size_t i = 0; i < std::size(r.Ri); ++i)
        check(fmt::format("Ri_{}", i + 1), r.Ri[i]);
    for (size_t i = 0; i < std::size(r.Spect1nmData); ++i)
        check(fmt::format("Spect1nmData[{}]", i), r.Spect1nmData[i]);
}

} // namespace

std::string spectralRecordFault(const SpectralSensor_SpecDataInfo& r)
{
    std::string fault;
    // Only the first bad value is kept, in visiting order: with NaN in both cct and
    // Spect1nmData[3], the text names cct.
    forEachNumber(r, [&](const std::string& name, float value) {
        if (fault.empty() && !std::isfinite(value))
            fault = fmt::format("{} is {}", name, value);
    });
    if (!fault.empty())
        return fault;
    const float firstWave = float(spectrumFirstWave_nm), lastWave = float(spectrumFirstWave_nm + spectrumLength - 1);
    // The range checks must follow the finite check, since comparisons with NaN are false and
    // would let such a range pass.
    if (r.StartTestWave > r.EndTestWave)
        return fmt::format("StartTestWave {} is beyond EndTestWave {}", r.StartTestWave, r.EndTestWave);
    // A partial overlap is accepted: 300 to 500 nm passes, 200 to 300 nm does not. An all-zero
    // record is refused here, as its range of 0 to 0 ends below the spectrum.
    if (r.EndTestWave < firstWave || r.StartTestWave > lastWave)
        return fmt::format("the measured range {} to {} nm lies outside the spectrum's {} to {} nm", r.StartTestWave,
                           r.EndTestWave, firstWave, lastWave);
    return "";
}

std::string spectralRecordOddities(const SpectralSensor_SpecDataInfo& r)
{
    struct Bound {
        const char* name;
        float value;
        float low;
        float high;
    };
    // An infinite limit leaves that side unchecked.
    const float any = INFINITY;
    const float firstWave = float(spectrumFirstWave_nm), lastWave = float(spectrumFirstWave_nm + spectrumLength - 1);
    // Limits are inclusive. DominantWave may be negative because a colour such as purple, which
    // has no dominant wavelength, is commonly given its complementary one with a minus sign.
    // Members without a row, such as duv and VDark, have no bounds. NaN fails both comparisons and
    // is never listed, so it is left to spectralRecordFault.
    const Bound bounds[] = {
        {"fLx", r.fLx, 0, any},
        {"fEfc", r.fEfc, 0, any},
        {"cct", r.cct, 0, any},
        {"x", r.x, 0, 1},
        {"y", r.y, 0, 1},
        {"u", r.u, 0, 1},
        {"v", r.v, 0, 1},
        {"u2", r.u2, 0, 1},
        {"v2", r.v2, 0, 1},
        {"Ra", r.Ra, -any, 100},
        {"fSP", r.fSP, 0, any},
        {"DominantWave", r.DominantWave, -lastWave, lastWave},
        {"Purity", r.Purity, 0, 100},
        {"HlafWidth", r.HlafWidth, 0, any},
        {"PeakWave", r.PeakWave, 0, lastWave},
        {"CentreWave", r.CentreWave, 0, lastWave},
        {"CentroidWave", r.CentroidWave, 0, lastWave},
        {"fRraito", r.fRraito, 0, any},
        {"fGraito", r.fGraito, 0, any},
        {"fBraito", r.fBraito, 0, any},
        {"IntegTime0", r.IntegTime0, 0, any},
        {"StartTestWave", r.StartTestWave, firstWave, lastWave},
        {"EndTestWave", r.EndTestWave, firstWave, lastWave},
    };
    std::string names;
    // Builds one line such as "x 1.2, Ri_9 104"; an empty result means nothing was odd. A range
    // start of 300 nm that spectralRecordFault accepts is listed here.
    auto note = [&](const std::string& name) { names += (names.empty() ? "" : ", ") + name; };
    for (const Bound& b : bounds)
        if (b.value < b.low || b.value > b.high)
            note(fmt::format("{} {}", b.name, b.value));
    // A colour-rendering index is at most 100; poor sources go below 0.
    for (size_t i = 0; i < std::size(r.Ri); ++i)
        if (r.Ri[i] > 100)
            note(fmt::format("Ri_{} {}", i + 1, r.Ri[i]));
    return names;
}

std::string SpectralSensorUpdateStateInfo::className() { return staticClassName(); }
std::string SpectralSensorUpdateStateInfo::staticClassName() { return "SpectralSensorUpdateStateInfo"; }

void SpectralSensorUpdateStateInfo::visitFields(FieldVisitor& v)
{
    CommandStateInfo::visitFields(v);
    v.field("iType", iType);
    v.field("iVer", iVer);
    v.field("Mark", Mark);
    v.field("fLx", fLx);
    v.field("fEfc", fEfc);
    v.field("cct", cct);
    v.field("duv", duv);
    v.field("x", x);
    v.field("y", y);
    v.field("u", u);
    // The parameter v hides the member of the same name, hence this->.
    v.field("v", this->v);
    v.field("u2", u2);
    v.field("v2", v2);
    v.field("Ra", Ra);
    v.field("Ri", Ri, Field_Default, "Ri_{}", 1);
    v.field("fSP", fSP);
    v.field("DominantWave", DominantWave);
    v.field("Purity", Purity);
    v.field("HlafWidth", HlafWidth);
    v.field("PeakWave", PeakWave);
    v.field("CentreWave", CentreWave);
    v.field("CentroidWave", CentroidWave);
    v.field("fRraito", fRraito);
    v.field("fGraito", fGraito);
    v.field("fBraito", fBraito);
    v.field("IntegTime0", IntegTime0);
    v.field("VPeak", VPeak);
    v.field("VDark", VDark);
    v.field("VDarkDAC", VDarkDAC);
    v.field("TestDate", TestDate);
    v.field("TestTime", TestTime);
    v.field("Spect1nmData", Spect1nmData, Field_Default, "Spect1nmData[{}]", 0);
    v.field("StartTestWave", StartTestWave);
    v.field("EndTestWave", EndTestWave);
    v.field("StartTestWaveIdx", StartTestWaveIdx);
    v.field("EndTestWaveIdx", EndTestWaveIdx);
}

void SpectralSensorUpdateStateInfo::takeRecord(const SpectralSensor_SpecDataInfo& r)
{
    // Text goes through textOf because a full-width field in the record has no terminator.
    iType = textOf(r.iType);
    iVer = r.iVer;
    Mark = textOf(r.Mark);
    fLx = r.fLx;
    fEfc = r.fEfc;
    cct = r.cct;
    duv = r.duv;
    x = r.x;
    y = r.y;
    u = r.u;
    v = r.v;
    u2 = r.u2;
    v2 = r.v2;
    Ra = r.Ra;
    // Assigning replaces the earlier values, so taking another record into the same state does not
    // lengthen the list; the spectrum below works the same way.
    Ri.assign(std::begin(r.Ri), std::end(r.Ri));
    fSP = r.fSP;
    DominantWave = r.DominantWave;
    Purity = r.Purity;
    HlafWidth = r.HlafWidth;
    PeakWave = r.PeakWave;
    CentreWave = r.CentreWave;
    CentroidWave = r.CentroidWave;
    fRraito = r.fRraito;
    fGraito = r.fGraito;
    fBraito = r.fBraito;
    IntegTime0 = r.IntegTime0;
    VPeak = r.VPeak;
    VDark = r.VDark;
    VDarkDAC = r.VDarkDAC;
    TestDate = textOf(r.TestDate);
    TestTime = textOf(r.TestTime);
    Spect1nmData.assign(std::begin(r.Spect1nmData), std::end(r.Spect1nmData));
    StartTestWave = r.StartTestWave;
    EndTestWave = r.EndTestWave;
    StartTestWaveIdx = r.StartTestWaveIdx;
    EndTestWaveIdx = r.EndTestWaveIdx;
}

std::string SpectralSensorCommandStatus::className() { return staticClassName(); }
std::string SpectralSensorCommandStatus::staticClassName() { return "SpectralSensorCommandStatus"; }
SpectralSensorUpdateStateInfo* SpectralSensorCommandStatus::stateInfo()
{
    // Gives null when the held state is of another type, so callers must check the result.
    return dynamic_cast<SpectralSensorUpdateStateInfo*>(CommandStatus::stateInfo());
}

std::string SpectralSensorCommand_Update::className() { return staticClassName(); }
std::string SpectralSensorCommand_Update::staticClassName() { return "SpectralSensorCommand_Update"; }
std::shared_ptr<CommandStateInfo> SpectralSensorCommand_Update::createCommandStateInfo()
{
    // This must stay the type that SpectralSensorCommandStatus::stateInfo casts to, or that cast
    // yields null.
    return std::make_shared<SpectralSensorUpdateStateInfo>();
}
std::shared_ptr<CommandStatus> SpectralSensorCommand_Update::createCommandStatus()
{
    return std::make_shared<SpectralSensorCommandStatus>();
}
std::shared_ptr<DeviceCommandPackage> SpectralSensorCommand_Update::createSharedPtr()
{
    // A new package with default values, not a copy: this object's integralTime_US is not carried
    // over here.
    return std::make_shared<SpectralSensorCommand_Update>();
}
void SpectralSensorCommand_Update::visitFields(FieldVisitor& v)
{
    DeviceCommandPackage::visitFields(v);
    v.field("integralTime_US", integralTime_US, Field_NotCloned);
}

} // namespace Kelvara
