#pragma once

#include <juce_core/juce_core.h>

// Puts one plug-in bundle in place from an archive in memory, or removes it.
//
// An install never leaves a half-written bundle behind: the archive is unpacked
// into a staging folder inside the destination (so on the same file system),
// checked, and only then swapped with whatever stood at the bundle's place. On
// any failure the staging folder goes and the old bundle stays exactly as it was.
namespace BundleInstaller
{
    struct Outcome
    {
        enum class Kind
        {
            untouched,
            installed,
            removed,
            failed
        };

        Kind kind = Kind::untouched;
        juce::String reason;    // for failures, a short sentence naming the path

        bool failed() const { return kind == Kind::failed; }
    };

    // Test seam: called before each archive entry is written; returning an error
    // aborts the extraction as a failed write would.
    using EntryHook = std::function<juce::Result (const juce::String& entryName)>;

    Outcome install (const juce::File& destination,
                     const juce::String& bundleName,
                     const void* archiveData,
                     size_t archiveSize,
                     const EntryHook& beforeEachEntry = {});

    Outcome uninstall (const juce::File& destination, const juce::String& bundleName);

    // Leftovers of an install that was killed half-way are named with this prefix;
    // they are never the bundle and are cleared by the next install of the same bundle.
    juce::String stagingPrefix (const juce::String& bundleName);
}
