#pragma once

#include "BundleInstaller.h"

// Only one installer at a time works on a bundle: from clearing leftovers and
// staging to the swap, it holds an flock on a hidden file beside the bundle, with
// its pid written in it for those who wait. Where flock cannot be used (NFS without
// a lock daemon, a lock file that is another user's or a planted link) a second
// hidden file made with O_EXCL and holding the pid and boot id stands in; it is
// stale once that process is gone. A pass never runs without one or the other.
class BundleLock
{
public:
    enum class State { held, busy, failed, stopped };

    BundleLock (const juce::File& destination, const juce::String& bundleName, const BundleInstaller::Seams& seams);
    ~BundleLock();

    State state = State::failed;
    juce::String reason;    // when failed
    int error = 0;          // when failed: why, as an errno value
    int holder = 0;         // when busy: the other installer's pid, or -1

    static juce::String ownerFileName (const juce::String& bundleName);

private:
    enum class Attempt { held, busy, useOwnerFile, failed };

    Attempt tryFlock();
    Attempt tryOwnerFile();
    bool flockHeldElsewhere() const;
    void release();

    juce::File destination, path, ownerPath;
    int fd = -1;
    bool ownerFileHeld = false;
    bool flockUnusable = false;
    bool writable = false;

    JUCE_DECLARE_NON_COPYABLE (BundleLock)
};
