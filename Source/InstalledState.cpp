#include "InstalledState.h"

juce::String InstalledState::statusText() const
{
    if (! bundleExists)
        return "NOT INSTALLED";

    const juce::String state (needsUpdate ? "NEEDS UPDATE" : "INSTALLED");
    return installedVersion.isEmpty() ? state : "v" + installedVersion + " " + state;
}

namespace
{
    // What JUCE's JSON reader cannot take safely: it goes one call deeper for every
    // array or object it enters, so a small file of nested brackets would overflow
    // the stack; it gathers a whole number in 64 bits without a check, so one of
    // more digits than fit overflows; and a minus sign with nothing after it makes
    // it step over the end of the text and read on through whatever memory follows.
    // Strings, in either quote, are skipped as the reader skips them.
    bool isBeyondTheJsonReader (const juce::String& json)
    {
        constexpr int deepestNesting = 64;   // a real file nests three deep
        constexpr int longestNumber = 18;

        auto depth = 0;
        auto digits = 0;
        juce::juce_wchar quote = 0;

        for (auto p = json.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();
            digits = (quote == 0 && c >= '0' && c <= '9') ? digits + 1 : 0;

            if (digits > longestNumber)
                return true;

            if (quote != 0)
            {
                if (c == '\\' && ! p.isEmpty())
                    p.getAndAdvance();
                else if (c == quote)
                    quote = 0;
            }
            else if (c == '"' || c == '\'')
            {
                quote = c;
            }
            else if (c == '-' && p.findEndOfWhitespace().isEmpty())
            {
                return true;
            }
            else if (c == '[' || c == '{')
            {
                if (++depth > deepestNesting)
                    return true;
            }
            else if (c == ']' || c == '}')
            {
                --depth;
            }
        }

        return false;
    }
}

juce::String InstalledState::readModuleInfoVersion (const juce::File& moduleInfo)
{
    // A real module information file is about a kilobyte; anything far larger is
    // not one, and parsing it on every paint would stall the window.
    constexpr juce::int64 largestModuleInfo = 1024 * 1024;

    if (! moduleInfo.existsAsFile() || moduleInfo.getSize() > largestModuleInfo)
        return {};

    const auto text = moduleInfo.loadFileAsString();

    if (isBeyondTheJsonReader (text))
        return {};

    const auto json = juce::JSON::parse (text);

    if (! json.isObject())
        return {};

    // A string or a number; anything else would print as its type and address.
    const auto version = json.getProperty ("Version", {});

    if (! (version.isString() || version.isInt() || version.isInt64() || version.isDouble()))
        return {};

    return version.toString();
}

InstalledState InstalledState::detect (int formatIndex, const juce::File& bundle, const juce::String& productVersion)
{
    InstalledState state;
    state.bundleExists = bundle.exists();

    if (state.bundleExists && formatIndex == 0)
        state.installedVersion = readModuleInfoVersion (bundle.getChildFile ("Contents/Resources/moduleinfo.json"));

    if (state.installedVersion.isNotEmpty())
        state.needsUpdate = state.installedVersion.compareNatural (productVersion, false) < 0;

    return state;
}
