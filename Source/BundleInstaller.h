#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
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

    // What a pass running off the message thread tells the window, and what the
    // window asks of it. The pass writes the counters and the waiting fields; the
    // window writes only `stopRequested`. Each field stands alone, so plain atomics do.
    struct Progress
    {
        std::atomic<bool> stopRequested { false };      // stop at the next step that leaves a whole bundle
        std::atomic<int> waitingForPid { 0 };           // another installer holding the bundle: its pid, -1 unknown, 0 none
        std::atomic<juce::uint32> waitingSince { 0 };   // juce::Time::getMillisecondCounter() when the wait began
        std::atomic<int> waitedForPid { 0 };            // the last holder waited for; kept after the wait, for a caller that looks late
        std::atomic<int> entriesDone { 0 };
        std::atomic<int> entriesTotal { 0 };
    };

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

        // Called before every step that changes the disk ("write <entry>",
        // "flush folder <name>", "exchange <a> to <b>", "rename <a> to <b>",
        // "remove <name>", ...); a non-zero errno value makes that step fail.
        std::function<int (const juce::String& step)> atStep;

        // The staged bundle's files and folders are flushed on threads of their own
        // (FlushQueue) while the pass writes on; "flush ..." steps above are called
        // as each is handed over. This is called on the flush thread before the flush
        // itself, with its path; a non-zero errno value makes that flush fail.
        std::function<int (const juce::File& path)> onFlushThread;

        Progress* progress = nullptr;
    };

    Outcome install (const juce::File& destination,
                     const juce::String& bundleName,
                     const void* archiveData,
                     size_t archiveSize,
                     const Seams& seams = {});

    Outcome uninstall (const juce::File& destination, const juce::String& bundleName, const Seams& seams = {});

    // What a pass that was killed or lost power left behind is put right: a bundle
    // set aside with nothing at its place goes back, a replacement or removal that
    // had begun in place is finished, and staging folders go. Cheap when there is
    // nothing to do; skipped while another installer works on the bundle. Fails
    // only when a set-aside bundle cannot be put back (it is then kept).
    Outcome recover (const juce::File& destination, const juce::String& bundleName, const Seams& seams = {});

    // Staging folders and the lock file of a bundle are hidden entries of the
    // destination named with this prefix. A staging folder found there by a pass
    // that holds the lock is a leftover of a pass that was killed: it is cleared.
    juce::String stagingPrefix (const juce::String& bundleName);
    juce::String lockFileName (const juce::String& bundleName);
}
