// Reads arbitrary bytes as a Flatpak app's metadata and an override file (the two
// split at the first NUL byte), as the installer reads them for a sandboxed host,
// and decides which plug-in folders that host can read and what the notes say.

#include "FormatTables.h"
#include "SandboxedHosts.h"

#include "FuzzSupport.h"

#include <string>

const juce::StringArray format_names { "VST3", "CLAP", "LV2" };
const juce::StringArray format_extensions { ".vst3", ".clap", ".lv2" };

namespace
{
    // A home that does not exist, so that nothing on this machine's disk decides.
    const juce::File home ("/nonexistent-bw-fuzz/home");

    const std::array<juce::File, 3> destinations { home.getChildFile (".vst3"), home.getChildFile ("Music/plugins"),
                                                   juce::File ("/opt/bw-fuzz/lv2") };
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string bytes (reinterpret_cast<const char*> (data), size);
    const auto split = bytes.find ('\0');
    const auto metadata = juce::String::fromUTF8 (bytes.data(), (int) std::min (split, bytes.size()));
    const auto override = split == std::string::npos ? juce::String()
                                                     : juce::String::fromUTF8 (bytes.data() + split + 1, (int) (bytes.size() - split - 1));

    HostSearchPaths::Environment environment;
    environment.home = home;
    environment.variables.set ("XDG_CONFIG_HOME", "/nonexistent-bw-fuzz/config");

    SandboxedHosts::Grants grants;

    for (const auto& text : { metadata, override })
        if (const auto filesystems = SandboxedHosts::filesystemsOf (text))
            SandboxedHosts::addLayer (grants, *filesystems);

    // The user folders read from the metadata's text as from a user-dirs.dirs: each one absolute.
    for (const auto& [key, folder] : SandboxedHosts::userDirsOf (metadata, home))
        check (juce::File::isAbsolutePath (folder.getFullPathName()), "every user folder is an absolute path");

    const auto folders = SandboxedHosts::Folders::of (environment);
    const SandboxedHosts::Host host { "org.ardour.Ardour", "Ardour", true, grants, {} };
    const auto notes = SandboxedHosts::notesFor (destinations, { host }, environment);

    for (size_t i = 0; i < destinations.size(); ++i)
    {
        const auto reads = SandboxedHosts::canRead (grants, destinations[i], folders);
        check (reads == SandboxedHosts::canRead (grants, destinations[i], folders), "the verdict is the same each time");
        check (reads == notes[i].text.isEmpty(), "a note names the host exactly where it cannot read the folder");

        // What the note's command grants, in the user's override for the app, lets it read every folder it names.
        if (! reads)
        {
            check (notes[i].command.startsWith ("flatpak override --user "), "every folder the host lacks gets a command");

            auto granted = grants;
            granted[HostSearchPaths::displayPath (destinations[i], home)] = true;
            check (SandboxedHosts::canRead (granted, destinations[i], folders), "the command's grant lets the host read it");
        }
    }

    // host:reset takes away every grant of the layers below.
    auto reset = grants;
    SandboxedHosts::addLayer (reset, { "!host:reset", "!host" });
    check (reset.size() == 1 && ! reset["host"], "host:reset leaves only its own negation");

    return 0;
}
