#pragma once

#include <juce_core/juce_core.h>

#include <functional>

// Puts one plug-in bundle in place from an archive in memory, or removes it.
//
// An install never leaves a half-written bundle behind, not even after a power
// cut: the archive is unpacked into a hidden staging folder inside the destination
// (so on the same file system), under a name no host takes for a bundle; every file
// is checked against the archive and flushed to disk, and only then is the whole
// bundle swapped with whatever stood at its place. On any failure the old bundle
// stays exactly as it was. Two installers working on one bundle at once take turns.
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

    // Test seams for the steps a test cannot bring about on a real file system.
    struct Seams
    {
        Seams() = default;
        Seams (EntryHook hook) : beforeEachEntry (std::move (hook)) {}

        EntryHook beforeEachEntry;

        // Stands in for renameat2 (flags 0 or RENAME_EXCHANGE): returns 0, or -1 with errno set.
        std::function<int (const char* from, const char* to, unsigned int flags)> rename;

        // How long to wait for another installer working on the same bundle.
        int lockWaitMilliseconds = 30000;

        // Off only to measure the pass against a plain copy: its files and folders
        // then stay in the page cache as a copy's do.
        bool flushToDisk = true;
    };

    Outcome install (const juce::File& destination,
                     const juce::String& bundleName,
                     const void* archiveData,
                     size_t archiveSize,
                     const Seams& seams = {});

    Outcome uninstall (const juce::File& destination, const juce::String& bundleName, const Seams& seams = {});

    // Staging folders and the lock file of a bundle are hidden entries of the
    // destination named with this prefix. A staging folder found there by a pass
    // that holds the lock is a leftover of a pass that was killed: it is cleared.
    juce::String stagingPrefix (const juce::String& bundleName);
    juce::String lockFileName (const juce::String& bundleName);
}
