// The translator: lookups by language and context, collected missing texts, and the written table.
#include "FoundationTestUtil.h"

#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API/GenericUtilities/InternationalTranslator.h"

#include <gtest/gtest.h>

using GenericUtilities::InternationalTranslator;
using json = nlohmann::json;
using namespace foundation_test;
namespace fs = std::filesystem;

namespace {

// The tests rely on this order: locale 0 is "en" without contexts, locale 1 is "de", and context 0
// of "de" is "connections_menu" with two mappings. An empty mapToString marks a text not yet
// translated, and "project" is a member that must survive writing.
const char* const table = R"({
  "project": "kept as it is",
  "locales": [
    {"locale_identifier": "en", "contexts": []},
    {"locale_identifier": "de", "contexts": [
      {"context_source_phrase": "connections_menu", "mappings": [
        {"sourceString": "Connect", "mapToString": "Verbinden"},
        {"sourceString": "Disconnect", "mapToString": ""}
      ]},
      {"context_source_phrase": "general", "mappings": []}
    ]}
  ]
})";

// Each test gets a new translator loaded from the same table, so texts collected by one test do
// not show in another.
class Translator : public testing::Test {
protected:
    InternationalTranslator translator;
    void SetUp() override
    {
        ASSERT_TRUE(translator.Initialize(reinterpret_cast<const uint8_t*>(table), std::strlen(table)));
    }
    // Returns a reference into the live table, so later lookups show through it. Adding a locale
    // can move the array's elements, after which the reference has to be fetched again.
    json& contextsOf(size_t locale) { return translator.translationTable["locales"][locale]["contexts"]; }
};

} // namespace

TEST(TranslateFunctions, WithoutTranslatorReturnTheirArgument)
{
    const char* text = "Connect";
    // The fallback applies only while no translator is set, so the test stops here if something in
    // this program has set one.
    ASSERT_EQ(GenericUtilities::g_translator, nullptr);
    EXPECT_EQ(GenericUtilities::translate_string_with_context("connections_menu", text), text);
    EXPECT_EQ(GenericUtilities::translate_string(text), text);
}

TEST_F(Translator, LoadingAddsTheGeneralContextWhereMissing)
{
    // "en" had no contexts and gains one, while "de" already has "general" and stays at two.
    ASSERT_EQ(contextsOf(0).size(), 1u);
    EXPECT_EQ(contextsOf(0)[0], json({{"context_source_phrase", "general"}, {"mappings", json::array()}}));
    EXPECT_EQ(contextsOf(1).size(), 2u);
}

TEST_F(Translator, LookupsByLanguageAndContext)
{
    struct Case {
        const char* code;
        const char* context;
        const char* text;
        const char* expected;
    };
    // Only the first row has a filled mapping; the other three fall back to the source text.
    const Case cases[] = {
        {"de", "connections_menu", "Connect", "Verbinden"},
        {"de", "connections_menu", "Disconnect", "Disconnect"}, // not translated yet
        {"de", "other_window", "Connect", "Connect"},            // other context
        {"en", "connections_menu", "Connect", "Connect"},        // other language
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(translator.setTranslationCode(std::string(c.code)));
        EXPECT_STREQ(translator.getTranslation(c.context, c.text), c.expected) << c.code << "/" << c.context;
    }
}

TEST_F(Translator, MissingTextsAreCollectedOnce)
{
    // German is the locale "de", so the collected text lands at index 1 of the locales.
    translator.setTranslationCode(InternationalTranslator::German);
    // Kept for the check at the end of the test, after the table has grown.
    const char* first = translator.getTranslation("connections_menu", "Scan Ports");
    translator.getTranslation("connections_menu", "Scan Ports");
    const json& mappings = contextsOf(1)[0]["mappings"];
    // Two mappings were loaded and the repeated lookup adds one, not two. The new entry goes to
    // the end with an empty translation.
    ASSERT_EQ(mappings.size(), 3u);
    EXPECT_EQ(mappings[2], json({{"sourceString", "Scan Ports"}, {"mapToString", ""}}));

    // The pointer survives the table growing.
    for (int i = 0; i < 1000; ++i)
        translator.getTranslation("connections_menu", "text " + std::to_string(i));
    // A thousand added mappings make the array reallocate, so a pointer into storage that moves
    // with its elements would no longer be valid here.
    EXPECT_STREQ(first, "Scan Ports");
}

TEST_F(Translator, NewLanguageAndContextAreAddedAtTheFirstLookup)
{
    // "zh" is not in the loaded table, yet choosing it succeeds.
    ASSERT_TRUE(translator.setTranslationCode(InternationalTranslator::Chinese));
    EXPECT_STREQ(translator.getTranslation("language_selection", "Language"), "Language");
    const json& locales = translator.translationTable["locales"];
    ASSERT_EQ(locales.size(), 3u);
    // The new locale follows "en" and "de" and holds only the context that was asked for. The
    // "general" context is added while loading, not here.
    EXPECT_EQ(locales[2], json::parse(R"({"locale_identifier": "zh", "contexts": [
        {"context_source_phrase": "language_selection", "mappings": [{"sourceString": "Language", "mapToString": ""}]}]})"));
}

TEST_F(Translator, ChoosingTheLanguage)
{
    using L = InternationalTranslator;
    translator.setTranslationCode(L::French);
    // A refused choice changes nothing: French, chosen just before, is still current afterwards.
    EXPECT_FALSE(translator.setTranslationCode(L::Unknown));
    EXPECT_EQ(translator.getCurrentLocale(), L::French);
    EXPECT_FALSE(translator.setTranslationCode(std::string("pt")));
    // In contrast to Unknown, the value 5 is accepted and gives the code "en".
    EXPECT_TRUE(translator.setTranslationCode(static_cast<L::Locale>(5)));
    EXPECT_EQ(translator.translationCode, "en");

    EXPECT_EQ(L::stringToLocale("pt"), L::Unknown);
    EXPECT_EQ(L::stringToLocale("ru"), L::Russian);
    EXPECT_EQ(L::localeToString(static_cast<L::Locale>(9)), "en");
    EXPECT_EQ(L::localeToStringFull(static_cast<L::Locale>(9)), "English");
    EXPECT_EQ(L::localeToStringFull(L::Chinese), "Chinese");
    // Vectors compare element by element, so the order counts too, and Unknown must not be listed.
    const std::vector<L::Locale> supported = {L::English, L::Spanish, L::French, L::German, L::Italian, L::Chinese, L::Russian};
    EXPECT_EQ(translator.getSupportedLocales(), supported);
}

TEST(TranslatorLoading, BadTables)
{
    // One translator goes through all the steps, so each builds on the state the previous ones
    // left.
    InternationalTranslator translator;
    const std::string noLocales = R"({"other": 1})";
    // A null pointer with a length and a valid pointer with length zero are both refused before
    // the table is touched, which is why it is still null below.
    EXPECT_FALSE(translator.Initialize(nullptr, 10));
    EXPECT_FALSE(translator.Initialize(reinterpret_cast<const uint8_t*>(noLocales.data()), 0));
    EXPECT_TRUE(translator.translationTable.is_null());
    // This text parses but has no locales, so loading reports failure. The translator stays
    // usable, and the next lookup creates the missing list with "en" as its first locale.
    EXPECT_FALSE(translator.Initialize(reinterpret_cast<const uint8_t*>(noLocales.data()), noLocales.size()));
    // Still translates, and collects.
    EXPECT_STREQ(translator.getTranslation("general", "Quit"), "Quit");
    EXPECT_EQ(translator.translationTable["locales"][0]["locale_identifier"], "en");

    const std::string broken = R"({"locales": [)";
    // Malformed JSON throws instead of returning false. The start-up test expects this same kind
    // of error when the packed table is broken.
    EXPECT_THROW(translator.Initialize(reinterpret_cast<const uint8_t*>(broken.data()), broken.size()), json::parse_error);
}

TEST_F(Translator, WrittenTableKeepsEverythingAndAFailedWriteKeepsTheOldFile)
{
    const fs::path folder = fs::temp_directory_path() / ("qv_translation_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path file = folder / "translation_dev.json";

    // Adds a context and a text outside ASCII, so the written file differs from the loaded table
    // in both respects.
    translator.getTranslation("new_context", "Grüße");
    ASSERT_TRUE(translator.DeInitialize(file.string()));
    const std::string text = readFile(file);
    // Comparing the whole table also covers "project", which lookups do not use.
    EXPECT_EQ(json::parse(text), translator.translationTable);
    EXPECT_NE(text.find("\n    \"locales\": ["), std::string::npos); // four spaces
    EXPECT_NE(text.find("Grüße"), std::string::npos);                // not escaped
    EXPECT_NE(text.back(), '\n');

    // Not valid UTF-8: the table cannot be written, and the earlier file stays whole.
    translator.getTranslation("general", "\xff\xfe");
    // The bytes FF and FE never occur in UTF-8, and the JSON library refuses to write such a
    // string. The failure has to come before the old file is replaced.
    EXPECT_FALSE(translator.DeInitialize(file.string()));
    EXPECT_EQ(readFile(file), text);
    // The parent folder does not exist, so the file cannot be created there.
    EXPECT_FALSE(translator.DeInitialize((folder / "absent" / "translation_dev.json").string()));
    // A single entry means that neither failed write left a temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    fs::remove_all(folder);
}
