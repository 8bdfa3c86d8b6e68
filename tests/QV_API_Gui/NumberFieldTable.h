// What every number field of every panel is typed in the real control window, and what must come
// of it: the program goes on, a number is kept within the field's range (an infinity, 1e39 among
// them, at the nearer end), anything else leaves the value as it was and says so in red below the
// field's row; a number within the range is taken as it is. A number field takes no letter but "e": with what it held selected and erased,
// "nan", "inf" and "abc" leave it empty and "-inf" leaves "-"; an integer field takes no "e"
// either and keeps the digits of "1e39".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "QV_API_Gui/ZaberGui.h"
#include "QV_API_Hardware/zaber_controller/ZaberCommands.h"
#include "tests/QV_API_Gui/WindowTestSupport.h"

namespace qvtest {

enum class NumberOutcome { Refused, High, Low, InRange };

struct TypedEntry {
    const char* text;
    NumberOutcome asNumber;
    NumberOutcome asInteger;
};

inline const TypedEntry typedEntries[] = {
    {"nan", NumberOutcome::Refused, NumberOutcome::Refused},
    {"inf", NumberOutcome::Refused, NumberOutcome::Refused},
    {"-inf", NumberOutcome::Refused, NumberOutcome::Refused},
    {"1e39", NumberOutcome::High, NumberOutcome::InRange},
    {"-1e39", NumberOutcome::Low, NumberOutcome::Low},
    {"", NumberOutcome::Refused, NumberOutcome::Refused},
    {"abc", NumberOutcome::Refused, NumberOutcome::Refused},
};

// One number field of a panel.
struct NumberFieldCase {
    std::string name;
    // The field's recorded label, the first one drawn after `after` when that is given.
    std::string label;
    std::string after;
    // The label of the field's row, which its refusal names.
    std::string row;
    // A slider or a drag field, typed into after a Ctrl-click (an input field after a click).
    bool ctrlClick = false;
    bool integer = false;
    // What the panel holds, and the field's range now.
    std::function<float()> value;
    std::function<float()> low;
    std::function<float()> high;
};

// A panel's window fixture that types the table into its number fields.
template <typename Fixture> class NumberFieldTable : public Fixture {
protected:
    void typeEveryEntry(const NumberFieldCase& field)
    {
        const typename Fixture::ItemRef item(field.label, field.after);
        for (const TypedEntry& entry : typedEntries) {
            SCOPED_TRACE(field.name + " <- \"" + entry.text + "\"");
            const float before = field.value();
            ASSERT_TRUE(field.ctrlClick ? this->typeIntoByCtrlClick(item, entry.text) : this->typeInto(item, entry.text));
            this->gui.update();
            this->gui.update();
            ASSERT_TRUE(Fixture::Access::isOpen(this->gui));
            const float after = field.value();
            const float low = std::min(field.low(), field.high()), high = std::max(field.low(), field.high());
            const float tolerance = 1e-3f + 1e-5f * (high - low);
            ASSERT_TRUE(std::isfinite(after)) << after;
            EXPECT_GE(after, low - tolerance);
            EXPECT_LE(after, high + tolerance);
            const NumberOutcome outcome = field.integer ? entry.asInteger : entry.asNumber;
            switch (outcome) {
            case NumberOutcome::Refused:
                EXPECT_NEAR(after, before, tolerance);
                break;
            case NumberOutcome::High:
                EXPECT_NEAR(after, high, tolerance);
                break;
            case NumberOutcome::Low:
                EXPECT_NEAR(after, low, tolerance);
                break;
            case NumberOutcome::InRange:
                break;
            }
            EXPECT_EQ(refusalShown(field), outcome == NumberOutcome::Refused);
        }
        // And a number within the range is taken, which ends the last refusal.
        const float middle = field.integer ? std::round((field.low() + field.high()) / 2) : (field.low() + field.high()) / 2;
        SCOPED_TRACE(field.name + " <- the middle of its range");
        const std::string text = field.integer ? std::to_string(int(middle)) : std::to_string(middle);
        ASSERT_TRUE(field.ctrlClick ? this->typeIntoByCtrlClick(item, text) : this->typeInto(item, text));
        this->gui.update();
        EXPECT_NEAR(field.value(), middle, 1e-3f + 1e-5f * std::fabs(field.high() - field.low()));
        EXPECT_FALSE(refusalShown(field));
    }

    // The refusal shown on a row, its label as `shownRow` gives it in the language chosen, in
    // English, German and Russian, with a picture of the panel in each; back in English at the end.
    void refusalInEveryLanguage(const std::function<std::string()>& shownRow, const std::string& picture)
    {
        using GenericUtilities::translate_string_with_context;
        for (const char* language : {"English", "German", "Russian"}) {
            SCOPED_TRACE(language);
            ASSERT_TRUE(this->chooseLanguage(language));
            // Off every window, so nothing in the picture is hovered.
            Fixture::Access::pointer(this->gui, 1599, 1199, false);
            this->gui.update();
            const std::string refusal =
                shownRow() + ": " + translate_string_with_context("number_fields", "not a number; the value is kept");
            EXPECT_TRUE(this->shows(refusal)) << refusal;
            this->shot(picture + "_" + language);
        }
        ASSERT_TRUE(this->chooseLanguage("English"));
    }
    // A row whose label is shown as it stands.
    static std::function<std::string()> untranslated(const std::string& row)
    {
        return [row] { return row; };
    }

    // A Zaber axis's rows below its separator: the target row (entry and slider) over the stage's
    // travel, then its motion settings, opened for it and closed again. `update` gives the axis's
    // update package.
    void typeIntoZaberAxis(const std::string& separator, const std::string& row, const Kelvara::ZaberAxisInfo& limits,
                           const std::function<Kelvara::ZaberCommandSetAxisMovement*()>& update)
    {
        auto fixed = [](float v) { return [v] { return v; }; };
        const auto [low, high] = Kelvara::zaberTravel(limits);
        auto target = [update] { return update()->disp_target; };
        typeEveryEntry({row + " entry", row + "##entry", separator, row, false, false, target, fixed(low), fixed(high)});
        typeEveryEntry({row + " slider", row, separator, row, true, false, target, fixed(low), fixed(high)});
        const char* velocity = "velocity (Measured, Position Derived)";
        const char* acceleration = "acceleration (Measured, Velocity Derived)";
        const typename Fixture::ItemRef settings("Motion Settings", separator);
        ASSERT_TRUE(this->click(settings));
        typeEveryEntry({separator + " velocity", velocity, separator, velocity, true, false,
                        [update] { return update()->vel_target; }, fixed(limits.minVelLimit), fixed(limits.maxVelLimit)});
        typeEveryEntry({separator + " acceleration", acceleration, separator, acceleration, true, false,
                        [update] { return update()->acc_target; }, fixed(limits.minAccLimit), fixed(limits.maxAccLimit)});
        ASSERT_TRUE(this->click(settings));
    }

private:
    bool refusalShown(const NumberFieldCase& field)
    {
        const std::string refusal = field.row + ": not a number; the value is kept";
        const std::string window = this->label();
        return field.after.empty() ? Fixture::Access::item(this->gui, refusal, window).has_value()
                                   : this->itemAfter(typename Fixture::ItemRef(refusal, field.after), window).has_value();
    }
};

} // namespace qvtest
