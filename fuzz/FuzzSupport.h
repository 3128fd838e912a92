#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// libFuzzer's entry point, which each target defines.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

// A broken promise of the code under test: libFuzzer reports the abort as a
// crash and keeps the input that caused it.
inline void check (bool holds, const char* promise)
{
    if (! holds)
    {
        std::fprintf (stderr, "broken promise: %s\n", promise);
        std::abort();
    }
}

// A fresh folder in memory (/dev/shm) where there is one, else under the temporary
// directory: every input is written to a file, and a disk would make that the
// larger part of each run. Removed when the fuzzer exits normally; after a crash
// it is left for a look.
struct ScratchFolder
{
    ScratchFolder() : folder (baseFolder().getNonexistentChildFile ("bw-fuzz", {}, false))
    {
        folder.createDirectory();
    }

    static juce::File baseFolder()
    {
        const juce::File memory ("/dev/shm");
        return memory.isDirectory() && memory.hasWriteAccess() ? memory
                                                               : juce::File::getSpecialLocation (juce::File::tempDirectory);
    }

    ~ScratchFolder()
    {
        folder.deleteRecursively();
    }

    juce::File folder;

    JUCE_DECLARE_NON_COPYABLE (ScratchFolder)
};
