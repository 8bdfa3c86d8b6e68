// The measurement record parser and its range check, against records the simulator builds from
// known field values at the sensor's offsets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>

#include "QV_API_Hardware/SpectralSensor_controller/SpectralSensorCommands.h"
#include "support/SpectralSensorSimulator.h"

using namespace Kelvara;
using qvtest::Bytes;
using qvtest::SpectralRecordValues;

namespace {

// Checks how a raw measurement record becomes a SpectralSensor_SpecDataInfo and how that result is
// judged. Tests start from SpectralRecordValues::distinct(), change single fields, encode them to
// bytes and parse those bytes back, so the expected values are always known. spectralRecordFault()
// and spectralRecordOddities() then work on the parsed record, not on the bytes: the first gives
// the reason for a refusal, the second names unusual values. Text fields are read up to their
// width because a full field carries no terminating zero.
template <size_t N> std::string text(const char (&field)[N]) { return std::string(field, strnlen(field, N)); }

// Encodes and parses in one go. It uses EXPECT because ASSERT cannot be used in a function that
// returns a value; after a parse failure the caller still gets a record, and the failure is
// already noted.
SpectralSensor_SpecDataInfo parsed(const SpectralRecordValues& values)
{
    const Bytes bytes = values.encode();
    SpectralSensor_SpecDataInfo record;
    EXPECT_TRUE(parseSpectralRecord(bytes.data(), bytes.size(), record));
    return record;
}

// Relies on the fields holding different values: with equal ones, two swapped offsets would go
// unnoticed.
TEST(SpectralRecord, EveryFieldComesFromItsOwnPlace)
{
    const SpectralRecordValues v = SpectralRecordValues::distinct();
    const SpectralSensor_SpecDataInfo r = parsed(v);
    EXPECT_EQ(text(r.iType), v.iType);
    EXPECT_EQ(r.iVer, v.iVer);
    EXPECT_EQ(text(r.Mark), v.Mark);
    const std::pair<float, float> floats[] = {
        {r.fLx, v.fLx},       {r.fEfc, v.fEfc},
        {r.cct, v.cct},       {r.duv, v.duv},
        {r.x, v.x},           {r.y, v.y},
        {r.u, v.u},           {r.v, v.v},
        {r.u2, v.u2},         {r.v2, v.v2},
        {r.Ra, v.Ra},         {r.fSP, v.fSP},
        {r.DominantWave, v.DominantWave}, {r.Purity, v.Purity},
        {r.HlafWidth, v.HlafWidth},       {r.PeakWave, v.PeakWave},
        {r.CentreWave, v.CentreWave},     {r.CentroidWave, v.CentroidWave},
        {r.fRraito, v.fRraito}, {r.fGraito, v.fGraito},
        {r.fBraito, v.fBraito}, {r.IntegTime0, v.IntegTime0},
        {r.VPeak, v.VPeak},   {r.VDark, v.VDark},
        {r.VDarkDAC, v.VDarkDAC}, {r.StartTestWave, v.StartTestWave},
        {r.EndTestWave, v.EndTestWave},
    };
    for (size_t i = 0; i < std::size(floats); ++i)
        EXPECT_EQ(floats[i].first, floats[i].second) << "float number " << i << " of the list above";
    // Messages and faults count these from one, so Ri[0] is Ri_1 and Ri[14] is Ri_15.
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(r.Ri[i], v.Ri[i]) << "Ri_" << i + 1;
    EXPECT_EQ(text(r.TestDate), v.TestDate);
    EXPECT_EQ(text(r.TestTime), v.TestTime);
    // ASSERT stops at the first mismatch; a spectrum shifted by one place would otherwise report
    // hundreds of failures.
    for (int i = 0; i < 671; ++i)
        ASSERT_EQ(r.Spect1nmData[i], v.Spect1nmData[i]) << "Spect1nmData[" << i << "]";
    // Indices count whole nanometres from 380, so 20 stands for 400 nm and 400 for 780 nm.
    EXPECT_EQ(r.StartTestWaveIdx, 20);
    EXPECT_EQ(r.EndTestWaveIdx, 400);
    EXPECT_EQ(spectralRecordFault(r), "");
}

TEST(SpectralRecord, TheEleventhFloatIsSkipped)
{
    SpectralRecordValues v = SpectralRecordValues::distinct();
    // This float sits between v2 and Ra. If the parser forgot to skip it, 12345 would land in Ra
    // and shift what follows.
    v.unkept = 12345.0f;
    const SpectralSensor_SpecDataInfo r = parsed(v);
    EXPECT_EQ(r.v2, v.v2);
    EXPECT_EQ(r.Ra, v.Ra);
    EXPECT_EQ(r.Ri[0], v.Ri[0]);
}

TEST(SpectralRecord, OnlyAWholeRecordIsParsed)
{
    const Bytes bytes = SpectralRecordValues::distinct().encode();
    SpectralSensor_SpecDataInfo record;
    // One byte short and one byte over are both refused: the length has to match exactly, not
    // merely suffice.
    EXPECT_FALSE(parseSpectralRecord(bytes.data(), bytes.size() - 1, record));
    Bytes longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(parseSpectralRecord(longer.data(), longer.size(), record));
    // The length is correct here, so only the pointer can be the reason for the refusal.
    EXPECT_FALSE(parseSpectralRecord(nullptr, spectralRecordSize, record));
}

struct TextCase {
    const char* name;
    std::string written; // as the sensor writes it (cut to the width)
    std::string iType;   // as read
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class SpectralRecordText : public ::testing::TestWithParam<TextCase> {};

TEST_P(SpectralRecordText, EndsAtTheFirstZeroOrTheWidth)
{
    SpectralRecordValues v = SpectralRecordValues::distinct();
    v.iType = GetParam().written;
    // A neighbour right after the field: a text without zero must not run into it.
    v.iVer = 0x4141;
    const SpectralSensor_SpecDataInfo r = parsed(v);
    EXPECT_EQ(text(r.iType), GetParam().iType);

    SpectralSensorUpdateStateInfo state;
    // The copy into the state's strings has to respect the same width as the parsed field, so it
    // is checked separately.
    state.takeRecord(r);
    EXPECT_EQ(state.iType, GetParam().iType);
}

// The field is ten characters wide. ZeroInside passes an explicit length of 5, since a plain
// literal would already be cut at its zero when the string is built.
INSTANTIATE_TEST_SUITE_P(Cases, SpectralRecordText,
                         ::testing::Values(TextCase{"Short", "ABC", "ABC"},
                                           TextCase{"FullWidthWithoutZero", "0123456789", "0123456789"},
                                           TextCase{"LongerThanTheWidth", "0123456789XYZ", "0123456789"},
                                           TextCase{"ZeroInside", std::string("AB\0CD", 5), "AB"},
                                           TextCase{"Empty", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WaveCase {
    float start;
    int index;
};

// Truncation comes first: 455.9 becomes 455 and then 75. The two values of 1e30 magnitude do not
// fit an int, and C++ leaves such a conversion undefined, so the limits have to be applied before
// converting.
TEST(SpectralRecord, WavelengthIndicesTruncateThenSubtract380WithinTheSpectrum)
{
    // 379.5 would be -1 and 1051 would be 671: both are held within the spectrum.
    const WaveCase cases[] = {{400.0f, 20}, {379.5f, 0}, {380.0f, 0}, {1050.0f, 670}, {1051.0f, 670},
                              {455.9f, 75}, {-1e30f, 0}, {1e30f, 670}};
    for (const WaveCase& c : cases) {
        SpectralRecordValues v = SpectralRecordValues::distinct();
        v.StartTestWave = c.start;
        // Both ends get the same value, so one case covers both indices and the range never runs
        // backwards.
        v.EndTestWave = c.start;
        EXPECT_EQ(parsed(v).StartTestWaveIdx, c.index) << c.start;
        EXPECT_EQ(parsed(v).EndTestWaveIdx, c.index) << c.start;
    }
}

struct VerdictCase {
    const char* name;
    // Applied to a fresh, plausible record, so a verdict can come only from the fields changed
    // here.
    std::function<void(SpectralRecordValues&)> spoil;
    const char* fault;  // how the refusal begins, or "" when the record is kept
    const char* oddity; // what the warning of a kept record names, or ""
};
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class SpectralRecordVerdict : public ::testing::TestWithParam<VerdictCase> {};

// Only what cannot be a measurement is refused; a value beyond its textbook range is kept and named.
TEST_P(SpectralRecordVerdict, RefusesOnlyWhatCannotBeAMeasurement)
{
    const VerdictCase& c = GetParam();
    SpectralRecordValues v = SpectralRecordValues::distinct();
    c.spoil(v);
    const SpectralSensor_SpecDataInfo record = parsed(v);
    const std::string fault = spectralRecordFault(record);
    if (*c.fault)
        EXPECT_EQ(fault.rfind(c.fault, 0), 0u) << fault;
    else
        EXPECT_EQ(fault, "");
    // Compared in full, and for refused records too. A range of 200 to 300 nm is refused and also
    // has both ends named as odd.
    EXPECT_EQ(spectralRecordOddities(record), c.oddity);
}

// Inside this namespace the name hides the C library function nan.
const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// A range is refused when it lies wholly outside the spectrum or runs backwards; one that only
// sticks out at an end is kept. Oddities have a fixed order: fGraito is named before Ri_15
// although Ri[14] is set first.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpectralRecordVerdict,
    ::testing::Values(VerdictCase{"Plausible", [](auto&) {}, "", ""},
                      VerdictCase{"NaNIlluminance", [](auto& v) { v.fLx = nan; }, "fLx is nan", ""},
                      VerdictCase{"InfiniteTemperature", [](auto& v) { v.cct = inf; }, "cct is inf", ""},
                      VerdictCase{"NaNInTheSpectrum", [](auto& v) { v.Spect1nmData[300] = nan; }, "Spect1nmData[300] is nan", ""},
                      VerdictCase{"InfiniteSpecialIndex", [](auto& v) { v.Ri[2] = -inf; }, "Ri_3 is -inf", ""},
                      VerdictCase{"RangeBackwards", [](auto& v) { v.StartTestWave = 800.0f; v.EndTestWave = 700.0f; },
                                  "StartTestWave 800 is beyond EndTestWave 700", ""},
                      VerdictCase{"RangeBelowTheSpectrum", [](auto& v) { v.StartTestWave = 200.0f; v.EndTestWave = 300.0f; },
                                  "the measured range 200 to 300 nm", "StartTestWave 200, EndTestWave 300"},
                      VerdictCase{"RangeAboveTheSpectrum", [](auto& v) { v.StartTestWave = 1100.0f; v.EndTestWave = 1200.0f; },
                                  "the measured range 1100 to 1200 nm", "StartTestWave 1100, EndTestWave 1200"},
                      // Kept as the sensor sent them, with the fields named.
                      VerdictCase{"NegativeIlluminance", [](auto& v) { v.fLx = -0.5f; }, "", "fLx -0.5"},
                      VerdictCase{"ChromaticityAboveOne", [](auto& v) { v.x = 1.25f; }, "", "x 1.25"},
                      VerdictCase{"RenderingIndexAbove100", [](auto& v) { v.Ra = 100.5f; }, "", "Ra 100.5"},
                      VerdictCase{"SpecialIndexAbove100AndNegativeRatio",
                                  [](auto& v) { v.Ri[14] = 250.0f; v.fGraito = -1.0f; }, "", "fGraito -1, Ri_15 250"},
                      VerdictCase{"RangeStartsJustBelowTheSpectrum", [](auto& v) { v.StartTestWave = 379.5f; }, "",
                                  "StartTestWave 379.5"},
                      VerdictCase{"RangeEndsBeyondTheSpectrum", [](auto& v) { v.EndTestWave = 1051.0f; }, "",
                                  "EndTestWave 1051"}),
    [](const auto& info) { return std::string(info.param.name); });

// Negative values are legitimate in these fields, so a general check for values below zero would
// refuse real lamps.
TEST(SpectralRecord, PoorButRealRenderingIndicesPass)
{
    SpectralRecordValues v = SpectralRecordValues::distinct();
    v.Ra = -44.0f; // low-pressure sodium
    v.Ri[8] = -120.0f;
    v.DominantWave = -500.0f; // purple: the complementary wavelength, negative
    EXPECT_EQ(spectralRecordFault(parsed(v)), "");
}

} // namespace
