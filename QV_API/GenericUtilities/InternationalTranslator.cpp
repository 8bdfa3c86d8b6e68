/*
 * Looks up phrases in a JSON tree of three nested arrays: locales, their contexts, and the
 * mappings of each context. Each level is searched from the front by one string member, and a
 * level that is absent is created on the way down, so a lookup can change the table. Initialize
 * loads the tree, setTranslationCode picks the locale branch that getTranslation follows, and
 * DeInitialize writes the tree out.
 */
#include "QV_API/GenericUtilities/InternationalTranslator.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace GenericUtilities {

using json = nlohmann::json;

// These codes are what getTranslation compares with "locale_identifier" in the table, so they must
// match its spelling exactly.
const std::map<InternationalTranslator::Locale, std::string> InternationalTranslator::localeMap = {
    {English, "en"}, {Spanish, "es"}, {French, "fr"}, {German, "de"},
    {Italian, "it"}, {Chinese, "zh"}, {Russian, "ru"},
};

const std::map<InternationalTranslator::Locale, std::string> InternationalTranslator::localeMapFull = {
    {English, "English"}, {Spanish, "Spanish"}, {French, "French"}, {German, "German"},
    {Italian, "Italian"}, {Chinese, "Chinese"}, {Russian, "Russian"},
};

namespace {

// Gives the first match when there are duplicates, and skips items that are not objects or whose
// member is not a string. The pointer leads into the array itself, so it must not be used after
// that array grows.
json* findByMember(json& array, const char* member, const std::string& value)
{
    if (!array.is_array())
        return nullptr;
    for (auto& item : array) {
        if (item.is_object()) {
            auto it = item.find(member);
            if (it != item.end() && it->is_string() && it->get_ref<const std::string&>() == value)
                return &item;
        }
    }
    return nullptr;
}

// Creates the member when it is absent and replaces a value of another type with an empty array,
// so callers can append at once. The argument must be a JSON object (or null), since indexing
// another type by name throws.
json& arrayMember(json& object, const char* member)
{
    json& value = object[member];
    if (!value.is_array())
        value = json::array();
    return value;
}

} // namespace

bool InternationalTranslator::Initialize(const uint8_t* data, uint32_t size)
{
    if (!data || size == 0)
        return false;
    translationTable = json::parse(data, data + size, nullptr, true, false);
    auto locales = translationTable.find("locales");
    // find gives end() on a table that is not an object, so the iterator is dereferenced only once
    // a "locales" member is known to exist.
    if (!translationTable.is_object() || locales == translationTable.end() || !locales->is_array())
        return false;
    for (auto& locale : *locales) {
        if (!locale.is_object())
            continue;
        json& contexts = arrayMember(locale, "contexts");
        // Every locale object gets a "general" context, the one translate_string uses.
        if (!findByMember(contexts, "context_source_phrase", "general"))
            contexts.push_back({{"context_source_phrase", "general"}, {"mappings", json::array()}});
    }
    return true;
}

// With the code "de" and an unknown text "Open", the first call appends a mapping with an empty
// translation and returns the stored "Open"; the next call finds that mapping, sees the empty
// translation and returns the same stored string.
const char* InternationalTranslator::getTranslation(const std::string& context, const std::string& text)
{
    if (!translationTable.is_object())
        translationTable = json::object();
    json& locales = arrayMember(translationTable, "locales");

    json* locale = findByMember(locales, "locale_identifier", translationCode);
    if (!locale) {
        locales.push_back({{"locale_identifier", translationCode}, {"contexts", json::array()}});
        locale = &locales.back();
    }
    json& contexts = arrayMember(*locale, "contexts");
    json* ctx = findByMember(contexts, "context_source_phrase", context);
    if (!ctx) {
        contexts.push_back({{"context_source_phrase", context}, {"mappings", json::array()}});
        ctx = &contexts.back();
    }
    json& mappings = arrayMember(*ctx, "mappings");
    if (json* mapping = findByMember(mappings, "sourceString", text)) {
        auto to = mapping->find("mapToString");
        if (to != mapping->end() && to->is_string() && !to->get_ref<const std::string&>().empty())
            return to->get_ref<const std::string&>().c_str();
        // The table's own copy is returned, not the argument: callers may pass a temporary string
        // that is gone when the call ends.
        return (*mapping)["sourceString"].get_ref<const std::string&>().c_str();
    }
    // Strings live on the heap inside the JSON values, so the pointer survives later growth.
    mappings.push_back({{"sourceString", text}, {"mapToString", ""}});
    return mappings.back()["sourceString"].get_ref<const std::string&>().c_str();
}

bool InternationalTranslator::DeInitialize(const std::string& path)
{
    std::string text;
    try {
        // Strict handling throws on text that is not valid UTF-8, and this happens before any file
        // is touched.
        text = translationTable.dump(4, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
        return false;
    }
    // The temporary file sits beside the target so the rename stays on one file system, and the
    // process id keeps two processes from writing the same one.
    const std::string temp = path + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << text;
        // Closing writes out the buffered rest, so a full disk shows up in the stream state before
        // the old file is replaced.
        out.close();
        if (!out) {
            std::remove(temp.c_str());
            return false;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

bool InternationalTranslator::setTranslationCode(Locale locale)
{
    if (locale == Unknown)
        return false;
    translationCode = localeToString(locale);
    return true;
}

bool InternationalTranslator::setTranslationCode(const std::string& code)
{
    // A code outside localeMap, such as "pt", becomes Unknown and is refused, leaving the current
    // language as it was.
    return setTranslationCode(stringToLocale(code));
}

InternationalTranslator::Locale InternationalTranslator::getCurrentLocale() const
{
    return stringToLocale(translationCode);
}

std::vector<InternationalTranslator::Locale> InternationalTranslator::getSupportedLocales() const
{
    std::vector<Locale> result;
    for (const auto& [locale, code] : localeMap)
        result.push_back(locale);
    return result;
}

InternationalTranslator::Locale InternationalTranslator::stringToLocale(const std::string& code)
{
    // The map is keyed by locale, so the code is found by walking it; the comparison is
    // case-sensitive, and "EN" gives Unknown.
    for (const auto& [locale, c] : localeMap)
        if (c == code)
            return locale;
    return Unknown;
}

std::string InternationalTranslator::localeToString(Locale locale)
{
    auto it = localeMap.find(locale);
    return it == localeMap.end() ? "en" : it->second;
}

std::string InternationalTranslator::localeToStringFull(Locale locale)
{
    auto it = localeMapFull.find(locale);
    return it == localeMapFull.end() ? "English" : it->second;
}

} // namespace GenericUtilities
