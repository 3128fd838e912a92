// Feeds every file of a fuzz target's corpus (fuzz/corpus/<target>, with the
// crashing and hanging inputs the fuzzers found) to that target's entry point, as
// libFuzzer does when it starts, but built with the normal compiler and without
// fuzzing. A promise the target checks aborts the process; a hang meets the
// test's time limit.
//
// usage: bw_fuzz_replay changelog|settings|moduleinfo <corpus folder>

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

// Each target's LLVMFuzzerTestOneInput, renamed at compile time so that all three link into one program.
extern "C" int replayChangelog (const uint8_t* data, size_t size);
extern "C" int replaySettings (const uint8_t* data, size_t size);
extern "C" int replayModuleInfo (const uint8_t* data, size_t size);

int main (int argc, char** argv)
{
    const std::map<std::string, int (*) (const uint8_t*, size_t)> targets {
        { "changelog", replayChangelog }, { "settings", replaySettings }, { "moduleinfo", replayModuleInfo } };

    if (argc != 3 || targets.count (argv[1]) == 0)
    {
        std::fprintf (stderr, "usage: bw_fuzz_replay changelog|settings|moduleinfo <corpus folder>\n");
        return 2;
    }

    const auto target = targets.at (argv[1]);
    auto files = juce::File (juce::String::fromUTF8 (argv[2])).findChildFiles (juce::File::findFiles, false);
    files.sort();

    if (files.isEmpty())
    {
        std::fprintf (stderr, "no corpus files in %s\n", argv[2]);
        return 1;
    }

    for (const auto& file : files)
    {
        // Named before it runs, so that a crash or a hang shows which input it was.
        std::printf ("%s\n", file.getFileName().toRawUTF8());
        std::fflush (stdout);

        juce::MemoryBlock bytes;

        if (! file.loadFileAsData (bytes))
        {
            std::fprintf (stderr, "cannot read %s\n", file.getFullPathName().toRawUTF8());
            return 1;
        }

        target (static_cast<const uint8_t*> (bytes.getData()), bytes.getSize());
    }

    std::printf ("%d inputs replayed\n", files.size());
    return 0;
}
