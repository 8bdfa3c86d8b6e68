/*
 * Splits text, reverses float bytes, silences the process's standard streams and passes phrases to
 * the installed translator. Silencing is a stack: Push saves duplicates of both stream descriptors
 * and points the streams at /dev/null, and Pop puts back the newest saved pair, so calls must
 * nest. The stack and the translator pointer are globals read and written without a lock.
 */
#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API/GenericUtilities/InternationalTranslator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace GenericUtilities {

InternationalTranslator* g_translator = nullptr;
std::vector<ConsoleSilencer::SilenceState> ConsoleSilencer::silenceStack;

std::vector<std::string> splitstring(std::string text, std::string delimiter)
{
    std::vector<std::string> pieces;
    if (delimiter.empty()) {
        pieces.push_back(std::move(text));
        return pieces;
    }
    size_t position = 0;
    // The search resumes after the delimiter, so neighbouring delimiters give empty pieces: "a,,b"
    // split at "," gives "a", "" and "b", and "a," ends with an empty piece.
    for (size_t found; (found = text.find(delimiter, position)) != std::string::npos;
         position = found + delimiter.size())
        pieces.push_back(text.substr(position, found - position));
    pieces.push_back(text.substr(position));
    return pieces;
}

void removeCharactersFromString(std::string& text, char character)
{
    text.erase(std::remove(text.begin(), text.end(), character), text.end());
}

float byteswap_float4(float value)
{
    unsigned char bytes[sizeof(float)];
    // Copying through bytes avoids reading the float through another type; 1.0f, stored as
    // 3F800000 in hex, becomes 0000803F.
    std::memcpy(bytes, &value, sizeof bytes);
    std::reverse(std::begin(bytes), std::end(bytes));
    float result;
    std::memcpy(&result, bytes, sizeof result);
    return result;
}

namespace {

// Buffered output written before a descriptor switch must land where it was meant to go.
void flushAllStreams()
{
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::fflush(nullptr);
}

void restoreDescriptor(int saved, int target)
{
    if (saved == -1)
        return;
    // Text buffered while silenced must still go to /dev/null; without this flush it would appear
    // on the restored stream.
    flushAllStreams();
    ::dup2(saved, target);
    ::close(saved);
}

} // namespace

void ConsoleSilencer::Push()
{
    SilenceState state;
    // The duplicates close on exec, so a child program does not inherit them.
    state.savedStdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    state.savedStderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    const int devNull = (state.savedStdout != -1 && state.savedStderr != -1)
        ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    if (devNull == -1) {
        // Without both saved descriptors (or /dev/null) this level redirects nothing.
        for (int* fd : {&state.savedStdout, &state.savedStderr}) {
            if (*fd != -1)
                ::close(*fd);
            *fd = -1;
        }
    } else {
        flushAllStreams();
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        ::close(devNull);
    }
    // The level is pushed even when nothing was redirected, so that its Pop does not undo an outer
    // level.
    silenceStack.push_back(state);
}

void ConsoleSilencer::Pop()
{
    if (silenceStack.empty())
        return;
    const SilenceState state = silenceStack.back();
    silenceStack.pop_back();
    restoreDescriptor(state.savedStdout, STDOUT_FILENO);
    restoreDescriptor(state.savedStderr, STDERR_FILENO);
}

uint64_t ConsoleSilencer::GetSilenceDepth()
{
    return silenceStack.size();
}

void ConsoleSilencer::ClearAll()
{
    while (!silenceStack.empty())
        Pop();
}

const char* translate_string(const char* text)
{
    return translate_string_with_context("general", text);
}

const char* translate_string_with_context(const char* context, const char* text)
{
    // A null text comes back as null here, before it could be turned into a std::string.
    if (!g_translator || !text)
        return text;
    return g_translator->getTranslation(context ? context : "general", text);
}

} // namespace GenericUtilities
