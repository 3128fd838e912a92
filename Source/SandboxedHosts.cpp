/*
 * Works out which installed Flatpak and snap audio hosts cannot see a given plug-in folder, and
 * words a note about it. Host discovery scans the user's Flatpaks, then the system's, then the
 * snaps, and folds each Flatpak's metadata and override files into one map of grants. The note is
 * built later from that host list: the keywords in the grants are resolved to real folders, each
 * Flatpak's grants are tested against the destination, and snaps are tested for a hidden folder on
 * the way. The order of scans and of override layers decides the result, since a later layer
 * replaces an earlier one.
 */
#include "SandboxedHosts.h"

#include "FormatTables.h"

#include <glib.h>

#include <cstring>

namespace SandboxedHosts
{

namespace
{
    // Flatpak ids of DAWs and other plug-in hosts, with the names their users know.
    const std::map<juce::String, juce::String> knownFlatpakHosts {
        { "org.ardour.Ardour", "Ardour" },
        { "com.bitwig.BitwigStudio", "Bitwig Studio" },
        { "fm.reaper.Reaper", "REAPER" },
        { "studio.kx.carla", "Carla" },
        { "org.audacityteam.Audacity", "Audacity" },
        { "io.lmms.LMMS", "LMMS" },
        { "org.zrythm.Zrythm", "Zrythm" },
        { "org.rncbc.qtractor", "Qtractor" },
        { "org.tenacityaudio.Tenacity", "Tenacity" },
        { "org.musescore.MuseScore", "MuseScore" },
        { "com.github.wwmm.easyeffects", "Easy Effects" }
    };

    // The keys double as folder names below the snap folder. The snap search walks this map, so a
    // snap not listed here is not noticed, whereas an unlisted Flatpak can still qualify through
    // its metadata.
    const std::map<juce::String, juce::String> knownSnapHosts {
        { "ardour", "Ardour" },
        { "bitwig-studio", "Bitwig Studio" },
        { "reaper", "REAPER" },
        { "carla", "Carla" },
        { "audacity", "Audacity" },
        { "lmms", "LMMS" },
        { "zrythm", "Zrythm" },
        { "qtractor", "Qtractor" },
        { "tenacity", "Tenacity" },
        { "musescore", "MuseScore" }
    };

    // Compared with the whole group name in an app's metadata, so it has to keep the leading word
    // "Extension" and the space.
    const juce::String pluginExtensionPoint ("Extension org.freedesktop.LinuxAudio.Plugins");

    // Enough for any real installation; a bound for a damaged or hostile one.
    constexpr int mostApps = 512;
    // 262144 bytes; a file of exactly this size is still read.
    constexpr juce::int64 largestKeyFile = 256 * 1024;

    // Owns the GLib object from construction to destruction. Keep it a local and do not copy it:
    // two copies would free the same pointer.
    struct KeyFile
    {
        GKeyFile* file = g_key_file_new();
        ~KeyFile() { g_key_file_free (file); }

        bool load (const juce::String& text)
        {
            const auto utf8 = text.toUTF8();
            // The length is counted in bytes, which is more than the number of characters once the
            // text holds anything beyond ASCII. The error slot is null because callers need no
            // more than success or failure.
            return g_key_file_load_from_data (file, utf8.getAddress(), strlen (utf8.getAddress()), G_KEY_FILE_NONE, nullptr) != FALSE;
        }
    };

    // An empty optional means missing, not a regular file, too large or unreadable. An empty file
    // gives an empty string instead, so callers can tell the two apart.
    std::optional<juce::String> readSmallFile (const juce::File& file)
    {
        // The size is checked before loading, so an oversized file costs no memory.
        if (! file.existsAsFile() || file.getSize() > largestKeyFile)
            return std::nullopt;

        juce::MemoryBlock bytes;

        if (! file.loadFileAsData (bytes))
            return std::nullopt;

        return bytes.toString();
    }

    // A grant as one key: its access suffix dropped, "~" and "home/" written as "~/",
    // no trailing slash.
    juce::String grantKey (juce::String entry)
    {
        // Suffixes go first, because one would hide a trailing slash from the loop below:
        // "home/.vst3/:ro" becomes "home/.vst3/", then "~/.vst3/", then "~/.vst3". With one
        // spelling per grant, a "!" entry finds the entry it cancels however either was written.
        for (const auto* suffix : { ":ro", ":rw", ":create" })
            if (entry.endsWith (suffix))
                entry = entry.dropLastCharacters ((int) strlen (suffix));

        if (entry == "~")
            entry = "home";
        else if (entry.startsWith ("home/"))
            entry = "~/" + entry.substring (5);

        // The length test keeps "/" itself from being reduced to nothing.
        while (entry.length() > 1 && entry.endsWithChar ('/'))
            entry = entry.dropLastCharacters (1);

        return entry;
    }

    // Compares whole path components, so "/library" does not count as inside "/lib". Paths are
    // taken as written, without resolving symbolic links.
    bool isSameOrInside (const juce::File& file, const juce::File& folder)
    {
        return file == folder || file.isAChildOf (folder);
    }

    // What `host` shares of the root: every top-level folder but these.
    const juce::StringArray hostExcludes { "app", "bin", "boot", "efi", "etc", "lib", "lib32", "lib64",
                                           "proc", "root", "run", "sbin", "tmp", "usr", "var" };

    // Turns a normalised key into a folder. A keyword it does not know, "host" among them, gives
    // an empty File, which the caller has to rule out before comparing.
    juce::File folderOfGrant (const juce::String& key, const Folders& folders)
    {
        if (key == "home")
            return folders.home;

        if (key.startsWith ("~/"))
            return folders.home.getChildFile (key.substring (2));

        if (key.startsWithChar ('/'))
            return juce::File (key);

        if (key.startsWith ("xdg-"))
        {
            // "xdg-music/x" splits into "xdg-music" and "x". Without a slash the keyword is the
            // whole key and the rest is empty, which yields the special folder itself.
            const auto keyword = key.upToFirstOccurrenceOf ("/", false, false);
            const auto rest = key.fromFirstOccurrenceOf ("/", false, false);
            const auto found = folders.xdg.find (keyword);

            if (found != folders.xdg.end())
                return rest.isEmpty() ? found->second : found->second.getChildFile (rest);
        }

        return {};
    }

    juce::String quotedForShell (const juce::String& argument)
    {
        if (argument.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/~=:+,"))
            return argument;

        // Nothing is special to the shell inside single quotes except the quote itself, so each
        // one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
        return "'" + argument.replace ("'", "'\\''") + "'";
    }

    juce::String namesList (const juce::StringArray& names)
    {
        if (names.size() <= 1)
            return names.joinIntoString ({});

        // Joins all but the last name with commas: "A and B" for two, "A, B and C" for three.
        return names.joinIntoString (", ", 0, names.size() - 1) + " and " + names[names.size() - 1];
    }

    // A folder inside the home with a hidden folder on its way, which strictly
    // confined snaps are never let into.
    bool isHiddenInHome (const juce::File& folder, const juce::File& home)
    {
        // The home itself is not its own child, so it gives false, as does any folder outside the
        // home.
        if (! folder.isAChildOf (home))
            return false;

        // Every component is looked at, not just the last: "Music/.plugins/vst3" is hidden because
        // of its middle part.
        for (const auto& part : juce::StringArray::fromTokens (folder.getRelativePathFrom (home), "/", ""))
            if (part.startsWithChar ('.') && part != "." && part != "..")
                return true;

        return false;
    }

    juce::String variable (const HostSearchPaths::Environment& environment, const char* name)
    {
        return environment.variables[name];
    }

    // The grants that apply to an app, in Flatpak's order: its metadata, then the
    // system installation's overrides (for apps installed there), then the user's;
    // each time the global override file before the app's own. Nothing when any of
    // the files that exist cannot be read.
    std::optional<Grants> grantsOf (const juce::String& id, const juce::File& metadata, bool systemInstallation,
                                    const juce::File& systemDir, const juce::File& userDir)
    {
        Grants grants;
        juce::Array<juce::File> layers { metadata };

        // Later layers overwrite earlier ones, so the order of this list is the order of
        // precedence.
        if (systemInstallation)
            layers.addArray ({ systemDir.getChildFile ("overrides/global"), systemDir.getChildFile ("overrides/" + id) });

        layers.addArray ({ userDir.getChildFile ("overrides/global"), userDir.getChildFile ("overrides/" + id) });

        for (const auto& layer : layers)
        {
            // A missing override file is normal and adds nothing. Metadata is not excused this
            // way: without it the app's grants are unknown, and the read below fails.
            if (layer != metadata && ! layer.exists())
                continue;

            const auto text = readSmallFile (layer);

            if (! text.has_value())
                return std::nullopt;

            const auto filesystems = filesystemsOf (*text);

            if (! filesystems.has_value())
                return std::nullopt;

            addLayer (grants, *filesystems);
        }

        return grants;
    }

    // Appends to hosts and skips ids already there, so the user's installation has to be scanned
    // before the system's for the user's copy to win.
    void findFlatpaks (const juce::File& installation, bool isSystem, const juce::File& systemDir,
                       const juce::File& userDir, juce::Array<Host>& hosts)
    {
        const auto apps = installation.getChildFile ("app");

        if (! apps.isDirectory())
            return;

        auto count = 0;

        for (const auto& entry : juce::RangedDirectoryIterator (apps, false, "*", juce::File::findDirectories))
        {
            // Counts every folder, host or not: 512 are examined and the 513th ends the scan.
            if (++count > mostApps)
                break;

            const auto id = entry.getFile().getFileName();
            // "current" and "active" are links that Flatpak keeps to the chosen branch and its
            // deployed commit, so this reads the metadata of the version that runs.
            const auto metadata = entry.getFile().getChildFile ("current/active/metadata");
            const auto text = readSmallFile (metadata);

            if (! text.has_value())
                continue;

            KeyFile keyFile;

            if (! keyFile.load (*text))
                continue;

            const auto known = knownFlatpakHosts.find (id);
            // Lets a host absent from the table qualify by asking for the plug-in extension.
            const auto mountsPlugins = g_key_file_has_group (keyFile.file, pluginExtensionPoint.toRawUTF8()) != FALSE;

            if (known == knownFlatpakHosts.end() && ! mountsPlugins)
                continue;

            // The same app in both installations: the user's copy is the one that runs.
            const auto alreadyFound = std::any_of (hosts.begin(), hosts.end(),
                                                   [&] (const Host& h) { return h.isFlatpak && h.id == id; });

            if (alreadyFound)
                continue;

            if (auto grants = grantsOf (id, metadata, isSystem, systemDir, userDir))
            {
                // An app without a table entry is shown by the last part of its id:
                // "org.example.Mixer" becomes "Mixer".
                const auto name = known != knownFlatpakHosts.end() ? known->second
                                                                   : id.fromLastOccurrenceOf (".", false, false);
                hosts.add (Host { id, name, true, std::move (*grants) });
            }
        }
    }

    void findSnaps (const juce::File& snapFolder, juce::Array<Host>& hosts)
    {
        for (const auto& [name, shownName] : knownSnapHosts)
        {
            const auto snapYaml = snapFolder.getChildFile (name + "/current/meta/snap.yaml");
            const auto text = readSmallFile (snapYaml);

            if (! text.has_value())
                continue;

            // A snap is strictly confined unless its top-level "confinement" says otherwise.
            auto confinement = juce::String ("strict");

            // Lines are not trimmed before the test, so an indented "confinement:" nested under
            // another key does not match.
            for (const auto& line : juce::StringArray::fromLines (*text))
                if (line.startsWith ("confinement:"))
                    confinement = line.fromFirstOccurrenceOf (":", false, false).trim().unquoted();

            // Snaps with classic or devmode confinement are not held to the hidden-folder rule and
            // are left out. Grants stay empty, as snaps are not judged by them.
            if (confinement == "strict")
                hosts.add (Host { name, shownName, false, {} });
        }
    }
}

std::optional<juce::StringArray> filesystemsOf (const juce::String& keyFileText)
{
    KeyFile keyFile;

    if (! keyFile.load (keyFileText))
        return std::nullopt;

    juce::StringArray filesystems;
    gsize count = 0;

    // GLib returns null when the group or the key is absent. That leaves an empty list, a valid
    // answer meaning no grants, unlike the empty optional for text that does not parse.
    if (auto** list = g_key_file_get_string_list (keyFile.file, "Context", "filesystems", &count, nullptr))
    {
        for (gsize i = 0; i < count; ++i)
            filesystems.add (juce::String::fromUTF8 (list[i]));

        // The array and its strings belong to the caller; they were copied into juce strings
        // above.
        g_strfreev (list);
    }

    return filesystems;
}

// Call once per layer, lowest precedence first. If metadata lists "home:ro" and a later override
// lists "!home", both reduce to the key "home", which goes from true to false.
void addLayer (Grants& grants, const juce::StringArray& filesystems)
{
    for (auto entry : filesystems)
    {
        entry = entry.trim();
        // The "!" is taken off before the key is made; left on, it would keep the prefix tests
        // from matching and produce a separate key.
        const auto negated = entry.startsWithChar ('!');
        const auto key = grantKey (negated ? entry.substring (1) : entry);

        // A blank entry or a lone "!" leaves no key and is ignored.
        if (key.isNotEmpty())
            grants[key] = ! negated;
    }
}

Folders Folders::of (const HostSearchPaths::Environment& environment)
{
    Folders folders;
    const auto& home = environment.home;
    folders.home = home;

    // An unset or relative value falls back to the usual place below the home.
    const auto fromVariable = [&] (const char* name, const char* fallback)
    {
        const auto value = variable (environment, name);
        return juce::File::isAbsolutePath (value) ? juce::File (value) : home.getChildFile (fallback);
    };

    folders.xdg["xdg-data"] = fromVariable ("XDG_DATA_HOME", ".local/share");
    // Has to be set before user-dirs.dirs is looked up, since that file lies in this folder.
    folders.xdg["xdg-config"] = fromVariable ("XDG_CONFIG_HOME", ".config");
    folders.xdg["xdg-cache"] = fromVariable ("XDG_CACHE_HOME", ".cache");

    // The user's special folders, as xdg-user-dirs keeps them, else their usual names.
    const std::map<juce::String, std::pair<const char*, const char*>> special {
        { "xdg-desktop", { "XDG_DESKTOP_DIR", "Desktop" } },     { "xdg-documents", { "XDG_DOCUMENTS_DIR", "Documents" } },
        { "xdg-download", { "XDG_DOWNLOAD_DIR", "Downloads" } }, { "xdg-music", { "XDG_MUSIC_DIR", "Music" } },
        { "xdg-pictures", { "XDG_PICTURES_DIR", "Pictures" } },  { "xdg-public-share", { "XDG_PUBLICSHARE_DIR", "Public" } },
        { "xdg-videos", { "XDG_VIDEOS_DIR", "Videos" } },        { "xdg-templates", { "XDG_TEMPLATES_DIR", "Templates" } }
    };

    juce::StringPairArray userDirs;

    // Without this file the map stays empty and each special folder takes its usual name. Lines
    // look like XDG_MUSIC_DIR="$HOME/Audio"; the quotes are stripped here.
    if (const auto text = readSmallFile (folders.xdg["xdg-config"].getChildFile ("user-dirs.dirs")))
        for (const auto& line : juce::StringArray::fromLines (*text))
            if (line.startsWith ("XDG_") && line.containsChar ('='))
                userDirs.set (line.upToFirstOccurrenceOf ("=", false, false).trim(),
                              line.fromFirstOccurrenceOf ("=", false, false).trim().unquoted());

    for (const auto& [keyword, names] : special)
    {
        const auto value = userDirs[names.first];

        // No shell expands the value, so the "$HOME/" prefix, six characters, is replaced by hand:
        // "$HOME/Audio" becomes Audio below the home. A missing entry is an empty string and ends
        // in the last branch.
        if (value.startsWith ("$HOME/"))
            folders.xdg[keyword] = home.getChildFile (value.substring (6));
        else if (juce::File::isAbsolutePath (value))
            folders.xdg[keyword] = juce::File (value);
        else
            folders.xdg[keyword] = home.getChildFile (names.second);
    }

    return folders;
}

// Covers everything below these folders too, so "/usr/lib/vst3" and "/usr/local/lib/vst3" both
// give true.
bool neverShared (const juce::File& folder)
{
    for (const auto* reserved : { "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/app", "/proc", "/dev", "/sys", "/etc" })
        if (isSameOrInside (folder, juce::File (reserved)))
            return true;

    return false;
}

bool canRead (const Grants& grants, const juce::File& folder, const Folders& folders)
{
    // Comes before any grant, so even an explicit "/usr" grant does not count. It also keeps
    // "/dev" and "/sys" out of reach of "host", as hostExcludes does not list them.
    if (neverShared (folder))
        return false;

    // One matching grant is enough, so the order of the map does not matter.
    for (const auto& [key, granted] : grants)
    {
        if (! granted)
            continue;

        // Not even the home is shared through "host" when it lies in an excluded
        // folder (a home under /tmp or /var stays hidden).
        if (key == "host")
        {
            // Takes the top-level folder name: "/opt/vst3" gives "opt", which is shared, and
            // "/var/x" gives "var", which is not. The root itself gives an empty name and is
            // refused.
            const auto top = folder.getFullPathName().fromFirstOccurrenceOf ("/", false, false)
                                                     .upToFirstOccurrenceOf ("/", false, false);

            if (top.isNotEmpty() && ! hostExcludes.contains (top))
                return true;

            // Moves on instead of returning false, because another grant may still name the folder
            // directly.
            continue;
        }

        const auto grantedFolder = folderOfGrant (key, folders);

        // The folder has to be the granted one or lie below it; a grant for a subfolder does not
        // open its parent.
        if (grantedFolder != juce::File() && isSameOrInside (folder, grantedFolder))
            return true;
    }

    return false;
}

juce::Array<Host> find (const HostSearchPaths::Environment& environment)
{
    juce::Array<Host> hosts;
    const auto userVariable = variable (environment, "FLATPAK_USER_DIR");
    const auto systemVariable = variable (environment, "FLATPAK_SYSTEM_DIR");
    const auto dataHome = variable (environment, "XDG_DATA_HOME");

    // First choice is FLATPAK_USER_DIR, then "flatpak" below XDG_DATA_HOME, then the default below
    // the home. Relative or unset values are passed over.
    const auto userDir = juce::File::isAbsolutePath (userVariable) ? juce::File (userVariable)
                         : juce::File::isAbsolutePath (dataHome) ? juce::File (dataHome).getChildFile ("flatpak")
                                                                 : environment.home.getChildFile (".local/share/flatpak");
    const auto systemDir = juce::File::isAbsolutePath (systemVariable) ? juce::File (systemVariable)
                                                                       : environment.root.getChildFile ("var/lib/flatpak");

    // User before system, as the duplicate check keeps whichever copy is found first. Both calls
    // get both folders, because a system app is also subject to the user's overrides.
    findFlatpaks (userDir, false, systemDir, userDir, hosts);
    findFlatpaks (systemDir, true, systemDir, userDir, hosts);
    findSnaps (environment.root.getChildFile ("snap"), hosts);
    return hosts;
}

juce::String knownHostName (const juce::String& flatpakId)
{
    const auto known = knownFlatpakHosts.find (flatpakId);
    return known != knownFlatpakHosts.end() ? known->second : juce::String();
}

// The format indexes both format tables without a range check, so callers must pass a valid index.
juce::String noteFor (int format, const juce::File& destination, const juce::Array<Host>& hosts,
                      const HostSearchPaths::Environment& environment)
{
    if (destination == juce::File())
        return {};

    const auto folders = Folders::of (environment);
    const auto shown = HostSearchPaths::displayPath (destination, environment.home);
    juce::StringArray flatpakNames, flatpakIds, snapNames;

    for (const auto& host : hosts)
    {
        // Hosts that can read the destination fall through both branches and are not mentioned.
        // For a snap, a destination outside the home raises no note.
        if (host.isFlatpak && ! canRead (host.grants, destination, folders))
        {
            flatpakNames.add (host.name);
            flatpakIds.add (host.id);
        }
        else if (! host.isFlatpak && isHiddenInHome (destination, environment.home))
        {
            snapNames.add (host.name);
        }
    }

    juce::StringArray sentences;

    if (! flatpakNames.isEmpty())
    {
        const auto who = namesList (flatpakNames) + " (Flatpak)";

        // No override can open these folders, so the advice is to install elsewhere instead of
        // running a command.
        if (neverShared (destination))
        {
            sentences.add (who + " cannot read " + shown + ", a system folder no Flatpak sees; install to ~/"
                           + format_extensions[format] + " for " + (flatpakNames.size() == 1 ? "it" : "them"));
        }
        else
        {
            // The user's override for an app is the last layer applied, so this command also works
            // for an app installed system-wide. Read-only access is enough for finding plug-ins.
            auto sentence = who + " cannot read " + shown + "; to let " + (flatpakNames.size() == 1 ? "it" : "them")
                            + ", run: flatpak override --user " + quotedForShell ("--filesystem=" + shown + ":ro")
                            + " " + flatpakIds[0];

            // The command is spelled out for the first id and the rest are listed after it: with
            // A, B and C it ends "A, and the same for B and C".
            if (flatpakIds.size() > 1)
                sentence << ", and the same for " << namesList (juce::StringArray (flatpakIds.begin() + 1, flatpakIds.size() - 1));

            sentences.add (sentence);
        }
    }

    // Snaps get an explanation without a command.
    if (! snapNames.isEmpty())
        sentences.add (namesList (snapNames) + " (snap) cannot read " + shown
                       + ": a strictly confined snap sees no hidden folder in the home");

    if (sentences.isEmpty())
        return {};

    return format_names[format] + ": " + sentences.joinIntoString ("; ");
}

} // namespace SandboxedHosts
