#include <gtest/gtest.h>

#include "HostSearchPaths.h"
#include "SandboxedHosts.h"

namespace
{

// A system root of its own, with Flatpak's installation folders in a scratch folder.
// The home is a path where users' homes are ("host" does not share one under /tmp),
// which nothing here creates: the user's installation is moved out of it.
struct SandboxWorld
{
    SandboxWorld()
    {
        base.createDirectory();
        environment.home = juce::File ("/home/bw-sandbox-tester");
        environment.root = base.getChildFile ("root");
        environment.root.createDirectory();
        environment.variables.set ("FLATPAK_USER_DIR", userInstallation().getFullPathName());
    }

    ~SandboxWorld() { base.deleteRecursively(); }

    juce::File userInstallation() const   { return base.getChildFile ("user-flatpak"); }
    juce::File systemInstallation() const { return environment.root.getChildFile ("var/lib/flatpak"); }

    void app (const juce::String& id, const juce::String& context, bool system = false, const juce::String& extra = {}) const
    {
        (system ? systemInstallation() : userInstallation()).getChildFile ("app/" + id + "/current/active/metadata")
            .create();
        (system ? systemInstallation() : userInstallation()).getChildFile ("app/" + id + "/current/active/metadata")
            .replaceWithText ("[Application]\nname=" + id + "\nruntime=org.example.Platform/x86_64/1\n\n"
                              + (context.isNotEmpty() ? "[Context]\n" + context + "\n" : juce::String()) + extra);
    }

    void addOverride (const juce::String& name, const juce::String& text, bool system = false) const
    {
        const auto file = (system ? systemInstallation() : userInstallation()).getChildFile ("overrides/" + name);
        file.create();
        file.replaceWithText (text);
    }

    juce::String note (int format = 0, const juce::String& destination = "~/.vst3") const
    {
        const auto folder = destination.startsWith ("~/") ? environment.home.getChildFile (destination.substring (2))
                                                          : juce::File (destination);
        return SandboxedHosts::noteFor (format, folder, SandboxedHosts::find (environment), environment);
    }

    juce::File base = juce::File::createTempFile ("sandboxes");
    HostSearchPaths::Environment environment;
};

const juce::String ardourNote ("VST3: Ardour (Flatpak) cannot read ~/.vst3; to let it, run: "
                               "flatpak override --user --filesystem=~/.vst3:ro org.ardour.Ardour");

} // namespace

// What a Flatpak DAW's metadata and the override files grant, read as Flatpak
// combines them, against whether the note for ~/.vst3 appears.
TEST (SandboxedHosts, FlatpakGrantsDecideWhetherTheNoteAppears)
{
    struct Case
    {
        const char* what;
        std::function<void (const SandboxWorld&)> setUp;
        juce::String expected;
    };

    const juce::String ardour ("org.ardour.Ardour");

    const Case cases[] {
        { "no Flatpak at all", [] (auto&) {}, {} },
        { "no file access", [&] (auto& w) { w.app (ardour, ""); }, ardourNote },
        { "other folders only", [&] (auto& w) { w.app (ardour, "filesystems=xdg-music;~/Documents;/opt/x;"); }, ardourNote },
        { "home", [&] (auto& w) { w.app (ardour, "filesystems=home;"); }, {} },
        { "home read-only", [&] (auto& w) { w.app (ardour, "filesystems=home:ro;"); }, {} },
        { "~ for home", [&] (auto& w) { w.app (ardour, "filesystems=~;"); }, {} },
        { "host", [&] (auto& w) { w.app (ardour, "filesystems=host;"); }, {} },
        { "host-os is not the home", [&] (auto& w) { w.app (ardour, "filesystems=host-os;host-etc;"); }, ardourNote },
        { "the folder itself", [&] (auto& w) { w.app (ardour, "filesystems=~/.vst3:ro;"); }, {} },
        { "the folder with :create", [&] (auto& w) { w.app (ardour, "filesystems=~/.vst3:create;"); }, {} },
        { "home/ written for ~/", [&] (auto& w) { w.app (ardour, "filesystems=home/.vst3/;"); }, {} },
        { "xdg-data does not hold it", [&] (auto& w) { w.app (ardour, "filesystems=xdg-data;xdg-config/ardour;"); }, ardourNote },
        { "granted, then negated in the same list", [&] (auto& w) { w.app (ardour, "filesystems=home;!home;"); }, ardourNote },
        { "negated, then granted in the same list", [&] (auto& w) { w.app (ardour, "filesystems=!home;home;"); }, {} },
        { "user override takes home away",
          [&] (auto& w) { w.app (ardour, "filesystems=home;"); w.addOverride (ardour, "[Context]\nfilesystems=!home;\n"); }, ardourNote },
        { "user override grants the folder (the command's effect)",
          [&] (auto& w) { w.app (ardour, ""); w.addOverride (ardour, "[Context]\nfilesystems=~/.vst3:ro;\n"); }, {} },
        { "negating ~/.vst3 leaves home",
          [&] (auto& w) { w.app (ardour, "filesystems=home;"); w.addOverride (ardour, "[Context]\nfilesystems=!~/.vst3;\n"); }, {} },
        { "system override does not reach a user installation",
          [&] (auto& w) { w.app (ardour, "filesystems=home;"); w.addOverride (ardour, "[Context]\nfilesystems=!home;\n", true); }, {} },
        { "system override reaches a system installation",
          [&] (auto& w) { w.app (ardour, "filesystems=home;", true); w.addOverride (ardour, "[Context]\nfilesystems=!home;\n", true); }, ardourNote },
        { "the user's override comes after the system's",
          [&] (auto& w) { w.app (ardour, "", true); w.addOverride (ardour, "[Context]\nfilesystems=!home;\n", true);
                          w.addOverride (ardour, "[Context]\nfilesystems=home;\n"); }, {} },
        { "global override grants",
          [&] (auto& w) { w.app (ardour, ""); w.addOverride ("global", "[Context]\nfilesystems=home;\n"); }, {} },
        { "the app's own override comes after the global one",
          [&] (auto& w) { w.app (ardour, ""); w.addOverride ("global", "[Context]\nfilesystems=home;\n");
                          w.addOverride (ardour, "[Context]\nfilesystems=!home;\n"); }, ardourNote },
        { "an override without a Context group changes nothing",
          [&] (auto& w) { w.app (ardour, "filesystems=home;"); w.addOverride (ardour, "[Environment]\nX=1\n"); }, {} },
        { "malformed metadata", [&] (auto& w) { w.app (ardour, "filesystems"); }, {} },
        { "metadata that is not text at all",
          [&] (auto& w) { w.userInstallation().getChildFile ("app/" + ardour + "/current/active/metadata").create();
                          w.userInstallation().getChildFile ("app/" + ardour + "/current/active/metadata").replaceWithText ("\x01\x02[["); }, {} },
        { "malformed override", [&] (auto& w) { w.app (ardour, ""); w.addOverride (ardour, "[Context\nfilesystems=home"); }, {} },
        { "an app that is no audio host", [] (auto& w) { w.app ("org.example.TextEditor", ""); }, {} },
        { "an unknown app that mounts the plug-in extension point",
          [] (auto& w) { w.app ("org.example.SuperDaw", "", false,
                                "[Extension org.freedesktop.LinuxAudio.Plugins]\ndirectory=extensions/Plugins\nversion=23.08\n"); },
          "VST3: SuperDaw (Flatpak) cannot read ~/.vst3; to let it, run: "
          "flatpak override --user --filesystem=~/.vst3:ro org.example.SuperDaw" },
        { "two hosts without access",
          [&] (auto& w) { w.app (ardour, ""); w.app ("studio.kx.carla", "", true); },
          "VST3: Ardour and Carla (Flatpak) cannot read ~/.vst3; to let them, run: "
          "flatpak override --user --filesystem=~/.vst3:ro org.ardour.Ardour, and the same for studio.kx.carla" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        SandboxWorld world;
        c.setUp (world);
        EXPECT_EQ (world.note(), c.expected);
    }
}

// Folders outside the home: the system's own folders are never shared, other ones
// only through a grant that holds them; a path with a space is quoted for the shell.
TEST (SandboxedHosts, FoldersOutsideTheHomeAndPathsThatNeedQuoting)
{
    SandboxWorld world;
    world.app ("org.ardour.Ardour", "filesystems=home;");

    EXPECT_EQ (world.note (0, "/usr/lib/vst3"),
               "VST3: Ardour (Flatpak) cannot read /usr/lib/vst3, a system folder no Flatpak sees; install to ~/.vst3 for it");
    EXPECT_EQ (world.note (1, "/opt/audio/clap"),
               "CLAP: Ardour (Flatpak) cannot read /opt/audio/clap; to let it, run: "
               "flatpak override --user --filesystem=/opt/audio/clap:ro org.ardour.Ardour");
    EXPECT_EQ (world.note (2, "~/My Plugins/lv2"),
               "");

    SandboxWorld narrow;
    narrow.app ("org.ardour.Ardour", "filesystems=xdg-music;");
    EXPECT_EQ (narrow.note (2, "~/My Plugins/lv2"),
               "LV2: Ardour (Flatpak) cannot read ~/My Plugins/lv2; to let it, run: "
               "flatpak override --user '--filesystem=~/My Plugins/lv2:ro' org.ardour.Ardour");
    EXPECT_EQ (narrow.note (2, "~/Music/lv2"), "");

    SandboxWorld host;
    host.app ("org.ardour.Ardour", "filesystems=host;");
    EXPECT_EQ (host.note (1, "/opt/audio/clap"), "");
    EXPECT_EQ (host.note (1, "~/.clap"), "");
    EXPECT_TRUE (host.note (1, "/tmp/clap").startsWith ("CLAP: Ardour (Flatpak) cannot read /tmp/clap; "));
    EXPECT_TRUE (host.note (1, "/var/tmp/home/.clap").startsWith ("CLAP: Ardour (Flatpak) cannot read /var/tmp/home/.clap; "));
}

// FLATPAK_USER_DIR and XDG_DATA_HOME move the user's installation, FLATPAK_SYSTEM_DIR the system's.
TEST (SandboxedHosts, InstallationsAreFoundWhereTheVariablesPutThem)
{
    SandboxWorld world;
    const auto elsewhere = world.base.getChildFile ("elsewhere");
    elsewhere.getChildFile ("app/org.ardour.Ardour/current/active/metadata").create();
    elsewhere.getChildFile ("app/org.ardour.Ardour/current/active/metadata").replaceWithText ("[Application]\nname=org.ardour.Ardour\n");

    world.environment.variables.remove ("FLATPAK_USER_DIR");
    EXPECT_EQ (world.note(), "");

    using Variable = std::pair<const char*, juce::String>;

    for (const auto& [name, value] : { Variable { "FLATPAK_USER_DIR", elsewhere.getFullPathName() },
                                       Variable { "FLATPAK_SYSTEM_DIR", elsewhere.getFullPathName() },
                                       Variable { "XDG_DATA_HOME", world.base.getFullPathName() } })
    {
        SCOPED_TRACE (name);
        auto environment = world.environment;
        environment.variables.set (name, value);

        if (juce::String (name) == "XDG_DATA_HOME")
            elsewhere.createSymbolicLink (world.base.getChildFile ("flatpak"), true);

        const auto vst3 = environment.home.getChildFile (".vst3");
        EXPECT_EQ (SandboxedHosts::noteFor (0, vst3, SandboxedHosts::find (environment), environment), ardourNote);
    }
}

// Strictly confined snaps never see hidden folders in the home; classic ones see all.
TEST (SandboxedHosts, StrictSnapsCannotReadHiddenFoldersInTheHome)
{
    SandboxWorld world;
    const auto snapYaml = [&] (const juce::String& name, const juce::String& confinement)
    {
        const auto file = world.environment.root.getChildFile ("snap/" + name + "/current/meta/snap.yaml");
        file.create();
        file.replaceWithText ("name: " + name + "\nversion: '3.4'\n" + confinement);
    };

    snapYaml ("audacity", "confinement: strict\n");
    snapYaml ("lmms", "confinement: classic\n");
    snapYaml ("some-editor", "");

    EXPECT_EQ (world.note (2, "~/.lv2"),
               "LV2: Audacity (snap) cannot read ~/.lv2: a strictly confined snap sees no hidden folder in the home");
    EXPECT_EQ (world.note (2, "~/Music/lv2"), "");

    world.app ("org.ardour.Ardour", "");
    EXPECT_EQ (world.note (0),
               ardourNote + "; Audacity (snap) cannot read ~/.vst3: a strictly confined snap sees no hidden folder in the home");
}
