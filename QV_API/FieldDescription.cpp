/*
 * Turns described fields into text and back, and carries out the field-by-field copy that a
 * FieldCopyPlan has prepared. Writing goes through fieldValueText, which picks a number format by
 * the field's type. Reading goes through setFieldValueText or parseValueText, and both end in
 * parseNumber for every numeric value. Parsing works on a local value and assigns the target last,
 * so a text that is refused leaves the field as it was.
 */
#include "QV_API/FieldDescription.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace Kelvara {

// Uses the pointers that plan() stored, so both objects must still be alive. The casts are sound
// because plan() pairs two fields only when their kinds are equal.
void FieldCopyPlan::run()
{
    for (const Pair& pair : pairs_) {
        switch (pair.kind) {
        case FieldKind::Float: *static_cast<float*>(pair.to) = *static_cast<const float*>(pair.from); break;
        case FieldKind::Double: *static_cast<double*>(pair.to) = *static_cast<const double*>(pair.from); break;
        case FieldKind::Int: *static_cast<int*>(pair.to) = *static_cast<const int*>(pair.from); break;
        case FieldKind::Unsigned: *static_cast<unsigned*>(pair.to) = *static_cast<const unsigned*>(pair.from); break;
        case FieldKind::Byte: *static_cast<uint8_t*>(pair.to) = *static_cast<const uint8_t*>(pair.from); break;
        case FieldKind::Bool: *static_cast<bool*>(pair.to) = *static_cast<const bool*>(pair.from); break;
        case FieldKind::String:
            *static_cast<std::string*>(pair.to) = *static_cast<const std::string*>(pair.from);
            break;
        // The enum's own type is not known here, so the value crosses as an int through the two
        // views.
        case FieldKind::Enum: pair.toEnum.set(pair.fromEnum.get()); break;
        case FieldKind::FloatList:
            *static_cast<std::vector<float>*>(pair.to) = *static_cast<const std::vector<float>*>(pair.from);
            break;
        case FieldKind::ByteList:
            *static_cast<std::vector<uint8_t>*>(pair.to) = *static_cast<const std::vector<uint8_t>*>(pair.from);
            break;
        }
    }
}

namespace {

// Six significant digits: 0.1f gives "0.1", but 1234567 gives "1.23457e+06", so a large or very
// precise value does not survive a round trip through text.
std::string numberText(float value) { return fmt::format("{:g}", value); }
std::string numberText(double value) { return fmt::format("{:g}", value); }
// As a non-template this overload wins over the template below, through which fmt would print
// "true" or "false".
std::string numberText(bool value) { return value ? "1" : "0"; }
template <typename T> std::string numberText(T value) { return fmt::format("{}", value); }

template <typename T> bool parseNumber(std::string_view text, T& out)
{
    if constexpr (std::is_same_v<T, bool>) {
        std::string word(text);
        // The unsigned char parameter matters: std::tolower is undefined for negative char values.
        std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
        if (word == "1" || word == "true")
            out = true;
        else if (word == "0" || word == "false")
            out = false;
        else
            return false;
        return true;
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        // Parsed as an int first so that the range can be checked: "255" passes, while "256" and
        // "-1" are refused instead of wrapping.
        int wide = 0;
        if (!parseNumber(text, wide) || wide < 0 || wide > 255)
            return false;
        out = static_cast<uint8_t>(wide);
        return true;
    } else {
        T value{};
        const char* end = text.data() + text.size();
        // from_chars takes no leading '+', which a peer or a user may well type.
        const char* begin = text.data();
        if (begin != end && *begin == '+')
            ++begin;
        auto [stop, error] = std::from_chars(begin, end, value);
        // Refuses a number too large for T, such as "1e50" for a float, and trailing text: for an
        // int, "1.5" stops at the dot, short of the end.
        if (error != std::errc() || stop != end || begin == end)
            return false;
        // from_chars accepts "inf" and "nan" as valid floating-point text, so they have to be
        // refused here.
        if constexpr (std::is_floating_point_v<T>) {
            if (!std::isfinite(value))
                return false;
        }
        out = value;
        return true;
    }
}

// The result is a view into the caller's characters, not a copy. For " 12 " first is 1 and the
// last non-blank is at 2, so the length is 2 - 1 + 1 = 2.
std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Splits on blanks; false when an element does not parse (the list is then left alone).
template <typename T> bool parseList(std::string_view text, std::vector<T>& out)
{
    // Collected apart from `out`, so "1 2 x" fails at its third element without touching the list.
    // A blank text runs no pass and sets an empty list.
    std::vector<T> values;
    while (!(text = trimmed(text)).empty()) {
        // The last token has no blank after it: find_first_of then returns npos, and min cuts that
        // to the text's size.
        const auto end = std::min(text.find_first_of(" \t\r\n"), text.size());
        const std::string_view token = text.substr(0, end);
        T value{};
        if (!parseNumber(token, value))
            return false;
        values.push_back(value);
        text.remove_prefix(end);
    }
    out = std::move(values);
    return true;
}

} // namespace

std::string fieldValueText(const FieldRef& field)
{
    return field.withValue([](auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, EnumView>)
            return numberText(value.get());
        else if constexpr (std::is_same_v<T, std::string>)
            return value;
        else if constexpr (std::is_same_v<T, std::vector<float>> || std::is_same_v<T, std::vector<uint8_t>>) {
            std::string text;
            for (auto element : value) {
                // Number text is never empty, so an empty `text` means the first element: {1, 2.5}
                // becomes "1 2.5".
                if (!text.empty())
                    text += ' ';
                text += numberText(element);
            }
            return text;
        } else
            return numberText(value);
    });
}

template <typename T> bool parseValueText(std::string_view text, T& value) { return parseNumber(trimmed(text), value); }

// The template's body is visible only in this source file, so each type that other files parse
// needs its instantiation here, or they fail to link.
template bool parseValueText<float>(std::string_view, float&);
template bool parseValueText<double>(std::string_view, double&);
template bool parseValueText<int>(std::string_view, int&);
template bool parseValueText<unsigned>(std::string_view, unsigned&);
template bool parseValueText<uint8_t>(std::string_view, uint8_t&);
template bool parseValueText<bool>(std::string_view, bool&);

// The FieldRef is const, but the value it points to is not: the assignment lands in the described
// object.
bool setFieldValueText(const FieldRef& field, const std::string& text)
{
    return field.withValue([&](auto& value) -> bool {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
            // Strings are taken as they are, surrounding blanks included, and cannot fail.
            value = text;
            return true;
        } else if constexpr (std::is_same_v<T, EnumView>) {
            // An enum is read as its number; enumerator names are refused.
            int parsed = 0;
            if (!parseNumber(trimmed(text), parsed))
                return false;
            value.set(parsed);
            return true;
        } else if constexpr (std::is_same_v<T, std::vector<float>> || std::is_same_v<T, std::vector<uint8_t>>) {
            return parseList(text, value);
        } else {
            return parseValueText(text, value);
        }
    });
}

} // namespace Kelvara
