// Builds the translator's table (internationalization/internationalization.json of the resource
// package) from the translations kept by context and text: translations.json holds
// {"languages": [codes], "contexts": {context: {English text: {code: translation}}}}, so a panel
// adds its texts in one place. Usage: qv_translations SOURCE OUTPUT
// The table has English (texts shown as they are) and one locale per language, each with the
// context "general" first and then the source's contexts in their order.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

int fail(const std::string& what)
{
    std::cerr << "qv_translations: " << what << "\n";
    return 1;
}

nlohmann::ordered_json context(const std::string& name)
{
    return {{"context_source_phrase", name}, {"mappings", nlohmann::ordered_json::array()}};
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return fail("usage: qv_translations SOURCE OUTPUT");
    nlohmann::ordered_json source;
    try {
        std::ifstream in(argv[1]);
        if (!in)
            return fail(std::string("cannot read ") + argv[1]);
        source = nlohmann::ordered_json::parse(in);
    } catch (const std::exception& e) {
        return fail(std::string(argv[1]) + ": " + e.what());
    }
    if (!source.contains("languages") || !source["languages"].is_array() || !source.contains("contexts")
        || !source["contexts"].is_object())
        return fail(std::string(argv[1]) + ": needs \"languages\" (array) and \"contexts\" (object)");

    nlohmann::ordered_json locales = nlohmann::ordered_json::array();
    nlohmann::ordered_json english = {{"locale_identifier", "en"}, {"contexts", nlohmann::ordered_json::array()}};
    english["contexts"].push_back(context("general"));
    locales.push_back(english);
    for (const auto& language : source["languages"]) {
        if (!language.is_string())
            return fail("a language code that is not a text");
        const std::string code = language.get<std::string>();
        nlohmann::ordered_json locale = {{"locale_identifier", code}, {"contexts", nlohmann::ordered_json::array()}};
        if (!source["contexts"].contains("general"))
            locale["contexts"].push_back(context("general"));
        for (const auto& [name, texts] : source["contexts"].items()) {
            if (!texts.is_object())
                return fail("context " + name + ": not an object of texts");
            nlohmann::ordered_json entry = context(name);
            for (const auto& [text, translations] : texts.items()) {
                // A missing translation stays empty: the text is then shown in English, and the
                // table's test names it.
                std::string translated;
                if (translations.is_object() && translations.contains(code) && translations[code].is_string())
                    translated = translations[code].get<std::string>();
                entry["mappings"].push_back({{"sourceString", text}, {"mapToString", translated}});
            }
            locale["contexts"].push_back(entry);
        }
        locales.push_back(locale);
    }

    const std::string output = argv[2];
    const std::string temp = output + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << nlohmann::ordered_json{{"locales", locales}}.dump(4);
        if (!out)
            return fail("cannot write " + temp);
    }
    if (std::rename(temp.c_str(), output.c_str()) != 0)
        return fail("cannot replace " + output);
    return 0;
}
