#pragma once

#include <juce_core/juce_core.h>

#include <map>

// Whether this machine's dynamic loader could load the plug-in libraries of an
// installed bundle, found out without loading them: a library loaded into the
// installer would run its constructors here, and one that cannot load may crash.
//
// Everything here is a pure function of the files it reads, safe to call from any
// thread.
namespace LoadCheck
{
    // What the loader needs to know about one ELF shared object.
    struct ElfInfo
    {
        bool isElf = false;
        bool isX8664 = false;                   // 64-bit, little-endian, x86-64
        bool isComplete = false;                // every loaded segment lies within the file
        juce::StringArray needed;               // DT_NEEDED, in order
        juce::StringArray rpath, runpath;       // DT_RPATH and DT_RUNPATH, split at ':'
        bool hasRunpath = false;
        juce::String soname;

        struct VersionsFrom
        {
            juce::String file;                  // the DT_NEEDED name the versions are asked of
            juce::StringArray versions;         // only the ones the loader insists on (not weak)
        };

        juce::Array<VersionsFrom> versionsNeeded;
        juce::StringArray versionsDefined;
        bool executableStack = false;           // PT_GNU_STACK asks for PF_X
    };

    // Reads the program headers and the dynamic section, as the loader does, with
    // every offset checked against the file's size. A file that is not ELF, or is
    // cut short, gives isElf false.
    ElfInfo readElf (const juce::File& file);

    // Where the loader looks when a name is not found through RPATH or RUNPATH:
    // the names of its cache (/etc/ld.so.cache) and then the default folders.
    struct SystemLibraries
    {
        std::map<juce::String, juce::String> cache;   // soname -> path, first entry wins
        juce::Array<juce::File> defaultFolders;

        // This machine's, with system folders under `root` ("/" outside tests).
        static SystemLibraries read (const juce::File& root = juce::File ("/"));
    };

    // The names and paths stored in an ld.so.cache of the "glibc-ld.so.cache1.1"
    // format, read with every offset checked; an unknown format gives nothing.
    std::map<juce::String, juce::String> readLoaderCache (const juce::MemoryBlock& cache);

    // Where the loader would find `name`, needed by the object `from` (whose
    // RPATH/RUNPATH and folder count), or a missing file. `inheritedRpath` is the
    // RPATH of the objects that loaded `from`, which the loader searches too when
    // `from` has no RUNPATH.
    juce::File resolve (const juce::String& name, const juce::File& from, const ElfInfo& fromInfo,
                        const juce::StringArray& inheritedRpath, const SystemLibraries& system);

    // Empty when the loader could load `library` with all it needs; otherwise why not.
    juce::String whyNotLoadable (const juce::File& library, const SystemLibraries& system);

    // The plug-in libraries of an installed bundle of the format (0 = VST3, 1 = CLAP, 2 = LV2).
    juce::Array<juce::File> librariesOf (int format, const juce::File& bundle);

    // True when `file` lies on a file system mounted noexec, from which nothing may be
    // mapped executable.
    bool isOnNoexecMount (const juce::File& file);

    // Empty when hosts on this machine could load the bundle just installed; otherwise
    // one short reason (the first one found).
    juce::String checkBundle (int format, const juce::File& bundle);
    juce::String checkBundle (int format, const juce::File& bundle, const SystemLibraries& system);
}
