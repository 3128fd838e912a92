#include "InstalledState.h"

juce::String InstalledState::statusText() const
{
    if (! bundleExists)
        return "NOT INSTALLED";

    const juce::String state (needsUpdate ? "NEEDS UPDATE" : "INSTALLED");
    return installedVersion.isEmpty() ? state : "v" + installedVersion + " " + state;
}

juce::String InstalledState::readModuleInfoVersion (const juce::File& moduleInfo)
{
    // A real module information file is about a kilobyte; anything far larger is
    // not one, and parsing it on every paint would stall the window.
    constexpr juce::int64 largestModuleInfo = 1024 * 1024;

    if (! moduleInfo.existsAsFile() || moduleInfo.getSize() > largestModuleInfo)
        return {};

    const auto json = juce::JSON::parse (moduleInfo.loadFileAsString());

    if (! json.isObject())
        return {};

    return json.getProperty ("Version", {}).toString();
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
