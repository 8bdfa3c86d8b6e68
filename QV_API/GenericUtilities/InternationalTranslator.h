// The translation table of the control window and the current language. A text the table lacks
// is added with an empty translation, so the whole table, with every text met during the run,
// can be written out for translators at clean-up. Not locked: used from one thread at a time.
#pragma once

#include "QV_API/Export.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace QV_API_EXPORT GenericUtilities {

class InternationalTranslator {
public:
    enum Locale {
        English = 0,
        Spanish = 1,
        French = 2,
        German = 3,
        Italian = 4,
        Chinese = 7,
        Russian = 8,
        Unknown = 10,
    };

    static const std::map<Locale, std::string> localeMap;
    static const std::map<Locale, std::string> localeMapFull;

    nlohmann::json translationTable;
    std::string translationCode = "en";

    virtual ~InternationalTranslator() = default;

    // Parses the table; false (table unchanged) for no data or a table without a "locales" array.
    // A text that is not valid JSON throws the JSON library's parse error.
    bool Initialize(const uint8_t* data, uint32_t size);
    // Writes the table (four-space indentation, UTF-8) through a temporary file renamed over
    // `path`, so a failed write never leaves the old file empty. False on failure; never throws.
    bool DeInitialize(const std::string& path);

    // The translation of `text` in `context` for the current language, or `text` itself; a text
    // not yet in the table is added. The pointer stays valid as long as the translator lives.
    const char* getTranslation(const std::string& context, const std::string& text);

    bool setTranslationCode(Locale locale);
    bool setTranslationCode(const std::string& code);
    Locale getCurrentLocale() const;
    std::vector<Locale> getSupportedLocales() const;

    static Locale stringToLocale(const std::string& code);
    static std::string localeToString(Locale locale);
    static std::string localeToStringFull(Locale locale);
};

} // namespace GenericUtilities
