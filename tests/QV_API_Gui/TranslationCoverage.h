// Every control window test process checks, after its tests, that each text the window passed
// through the translator has a translation in every language of the table's source; a text
// without one fails the run, naming the text, its context and the language.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "QV_API/ControlSingleton.h"
#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API/GenericUtilities/InternationalTranslator.h"

namespace qvtest {

// The translations kept by context and text, the source of the packaged table.
inline nlohmann::json translationSource()
{
    std::ifstream in(QV_TRANSLATION_SOURCE);
    return nlohmann::json::parse(in);
}

// The (context, text) pairs a translator's table holds, in any language.
inline void collectTexts(const nlohmann::json& table, std::set<std::pair<std::string, std::string>>& texts)
{
    if (!table.is_object() || !table.contains("locales") || !table["locales"].is_array())
        return;
    for (const auto& locale : table["locales"])
        for (const auto& context : locale.value("contexts", nlohmann::json::array()))
            for (const auto& mapping : context.value("mappings", nlohmann::json::array()))
                texts.emplace(context.value("context_source_phrase", ""), mapping.value("sourceString", ""));
}

class TranslationCoverage : public ::testing::Environment {
public:
    void TearDown() override
    {
        std::set<std::pair<std::string, std::string>> met;
        if (GenericUtilities::g_translator)
            collectTexts(GenericUtilities::g_translator->translationTable, met);
        // Written by the runtime's clean-up with every text met until then.
        std::error_code ec;
        const auto written = Kelvara::ControlSingleton::appDataDir() / "translation_dev.json";
        if (std::filesystem::exists(written, ec)) {
            std::ifstream in(written);
            collectTexts(nlohmann::json::parse(in, nullptr, false), met);
        }
        const nlohmann::json source = translationSource();
        for (const auto& [context, text] : met) {
            const auto& contexts = source["contexts"];
            const bool known = contexts.contains(context) && contexts[context].contains(text);
            for (const auto& language : source["languages"]) {
                const std::string code = language.get<std::string>();
                const bool translated = known && contexts[context][text].contains(code)
                    && !contexts[context][text][code].get<std::string>().empty();
                EXPECT_TRUE(translated) << "no " << code << " translation of \"" << text << "\" (context \"" << context
                                        << "\") in " << QV_TRANSLATION_SOURCE;
            }
        }
    }
};

inline ::testing::Environment* const translationCoverage = ::testing::AddGlobalTestEnvironment(new TranslationCoverage);

} // namespace qvtest
