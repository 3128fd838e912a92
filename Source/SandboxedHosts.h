#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <optional>

#include "HostSearchPaths.h"

// Plug-in hosts that run in a sandbox (Flatpak applications, snaps) see only the
// folders their sandbox shares: a bundle in a folder their sandbox hides is
// installed and still never found.
//
// Pure functions of the files they read and the environment they are given, safe to
// call from any thread.
namespace SandboxedHosts
{
    // A Flatpak application's file system grants as Flatpak combines them: one entry
    // per grant ("home", "host", "~/.vst3", "/opt/x", "xdg-music/x"), true while
    // granted; a later "!" entry for the same grant turns it false.
    using Grants = std::map<juce::String, bool>;

    // The "filesystems" list of a key file's [Context] group, read with GLib's key
    // file parser. Nothing when the text is not a key file.
    std::optional<juce::StringArray> filesystemsOf (const juce::String& keyFileText);

    // Adds one layer (metadata, or an override file) on top of `grants`.
    void addLayer (Grants& grants, const juce::StringArray& filesystems);

    // The folders that grants name by keyword.
    struct Folders
    {
        juce::File home;
        std::map<juce::String, juce::File> xdg;   // "xdg-music" -> ~/Music, "xdg-data" -> ~/.local/share, ...

        static Folders of (const HostSearchPaths::Environment& environment);
    };

    // Whether a sandbox with these grants sees `folder` at its own path.
    bool canRead (const Grants& grants, const juce::File& folder, const Folders& folders);

    // Folders no Flatpak sandbox shares, whatever it is granted (its runtime is mounted there).
    bool neverShared (const juce::File& folder);

    struct Host
    {
        juce::String id;          // Flatpak application id, or snap name
        juce::String name;        // what users call it
        bool isFlatpak = true;
        Grants grants;            // Flatpak only
    };

    // The audio hosts installed as Flatpaks (for this user and for the system) and as
    // strictly confined snaps. A Flatpak is taken for a host when its id is a known
    // DAW's or its metadata mounts the LinuxAudio plug-in extension point. Apps whose
    // metadata or overrides cannot be read are left out.
    juce::Array<Host> find (const HostSearchPaths::Environment& environment);

    // What users call the known DAW with this Flatpak id; empty for an id not known.
    juce::String knownHostName (const juce::String& flatpakId);

    // One line naming the hosts that cannot read `destination` and how to let them,
    // in the wording of the other host notes; empty when every host can.
    juce::String noteFor (int format, const juce::File& destination, const juce::Array<Host>& hosts,
                          const HostSearchPaths::Environment& environment);
}
