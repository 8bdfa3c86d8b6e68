// Small helpers shared across the library: string splitting, byte order, silencing the console
// and the translate functions of the control window.
#pragma once

#include "QV_API/Export.h"

#include <cstdint>
#include <string>
#include <vector>

namespace QV_API_EXPORT GenericUtilities {

class InternationalTranslator;

// Pieces of `text` between occurrences of `delimiter` (a whole text, not a set of characters).
// Always at least one piece; an empty delimiter gives the whole text as the only piece.
std::vector<std::string> splitstring(std::string text, std::string delimiter);
// Removes every occurrence of `character` from `text`, in place.
void removeCharactersFromString(std::string& text, char character);
// The value with the four bytes of its representation reversed.
float byteswap_float4(float value);

// Sends standard output and standard error to /dev/null while at least one level is pushed.
// Process-wide and not locked: use it from one thread.
class ConsoleSilencer {
public:
    struct SilenceState {
        int savedStdout = -1;
        int savedStderr = -1;
    };

    ConsoleSilencer() = delete;
    static void Push();
    // Restores what the matching Push found; nothing with no level pushed.
    static void Pop();
    static uint64_t GetSilenceDepth();
    static void ClearAll();

#ifndef SWIG
private:
    static std::vector<SilenceState> silenceStack;
#endif
};

// The translator the runtime installs; null before start-up and after the runtime is released.
extern InternationalTranslator* g_translator;

// The translation of `text` in the context "general" (or in `context`); while no translator is
// installed, `text` itself (the same pointer).
const char* translate_string(const char* text);
const char* translate_string_with_context(const char* context, const char* text);

} // namespace GenericUtilities
