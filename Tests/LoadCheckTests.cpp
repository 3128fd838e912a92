#include <gtest/gtest.h>

#include "LoadCheck.h"
#include "MainComponent.h"
#include "ScreenTestSupport.h"
#include "TestHome.h"

#include <gnu/libc-version.h>
#include <sys/mount.h>

namespace
{

juce::File fixture (const juce::String& name)
{
    return juce::File (BW_LOADCHECK_FIXTURES).getChildFile ("lib" + name + ".so");
}

struct ScratchFolder
{
    ScratchFolder()  { folder.createDirectory(); }
    ~ScratchFolder() { folder.deleteRecursively(); }

    juce::File folder = juce::File::createTempFile ("loadcheck");
};

bool glibcRefusesExecutableStack()
{
    const auto parts = juce::StringArray::fromTokens (gnu_get_libc_version(), ".", "");
    return parts[0].getIntValue() > 2 || (parts[0].getIntValue() == 2 && parts[1].getIntValue() >= 41);
}

// A CLAP bundle is the plug-in library itself, so each stand-in is installed as one.
juce::MemoryBlock clapArchiveOf (const juce::File& library)
{
    juce::MemoryOutputStream zipData;
    juce::ZipFile::Builder builder;
    builder.addFile (library, 9, "Ferrowave4.clap");
    builder.writeToStream (zipData, nullptr);
    return zipData.getMemoryBlock();
}

} // namespace

// Each stand-in placed as a CLAP bundle, with what the check must say of it.
TEST (LoadCheck, SaysWhyTheLoaderCouldNotLoadALibrary)
{
    const auto execstackReason = glibcRefusesExecutableStack()
                                     ? juce::String ("Ferrowave4.clap asks for an executable stack, which this system's loader refuses")
                                     : juce::String();

    struct Case
    {
        const char* library;
        bool withHelperBeside;
        juce::String expected;   // a prefix of the reason; empty: loadable
    };

    const Case cases[] {
        { "bw_lc_plain", false, {} },
        { "bw_lc_needs_absent", false, "libbw_lc_absent.so, which Ferrowave4.clap needs, is not on this system" },
        { "bw_lc_origin_runpath", true, {} },
        { "bw_lc_origin_rpath", true, {} },
        { "bw_lc_origin_runpath", false, "libbw_lc_helper.so, which Ferrowave4.clap needs, is not on this system" },
        { "bw_lc_origin_rpath", false, "libbw_lc_helper.so, which Ferrowave4.clap needs, is not on this system" },
        { "bw_lc_needs_future_glibc", false, "Ferrowave4.clap needs GLIBC_9.99 of libc.so.6; this system's goes up to GLIBC_2." },
        { "bw_lc_execstack", false, execstackReason },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.library) + (c.withHelperBeside ? " with its helper" : ""));
        ScratchFolder scratch;
        const auto bundle = scratch.folder.getChildFile ("Ferrowave4.clap");
        ASSERT_TRUE (fixture (c.library).copyFileTo (bundle));

        if (c.withHelperBeside)
        {
            scratch.folder.getChildFile ("lib").createDirectory();
            ASSERT_TRUE (fixture ("bw_lc_helper").copyFileTo (scratch.folder.getChildFile ("lib/libbw_lc_helper.so")));
        }

        const auto reason = LoadCheck::checkBundle (1, bundle);

        if (c.expected.isEmpty())
        {
            EXPECT_EQ (reason, "");
        }
        else
        {
            EXPECT_TRUE (reason.startsWith (c.expected)) << reason;
        }
    }
}

// The plug-in libraries of each format are found where hosts load them from, and a
// file that is no library at all is not taken for one.
TEST (LoadCheck, FindsEachFormatsLibrariesAndRefusesWhatIsNoLibrary)
{
    ScratchFolder scratch;
    const auto vst3 = scratch.folder.getChildFile ("Ferrowave4.vst3");
    const auto lv2 = scratch.folder.getChildFile ("Ferrowave4.lv2");
    vst3.getChildFile ("Contents/x86_64-linux").createDirectory();
    lv2.createDirectory();
    ASSERT_TRUE (fixture ("bw_lc_needs_absent").copyFileTo (vst3.getChildFile ("Contents/x86_64-linux/Ferrowave4.so")));
    ASSERT_TRUE (fixture ("bw_lc_plain").copyFileTo (lv2.getChildFile ("Ferrowave4.so")));
    lv2.getChildFile ("manifest.ttl").replaceWithText ("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n");

    EXPECT_EQ (LoadCheck::librariesOf (0, vst3), juce::Array<juce::File> { vst3.getChildFile ("Contents/x86_64-linux/Ferrowave4.so") });
    EXPECT_EQ (LoadCheck::librariesOf (2, lv2), juce::Array<juce::File> { lv2.getChildFile ("Ferrowave4.so") });
    EXPECT_TRUE (LoadCheck::checkBundle (0, vst3).startsWith ("libbw_lc_absent.so, which Ferrowave4.so needs"));
    EXPECT_EQ (LoadCheck::checkBundle (2, lv2), "");

    const auto text = scratch.folder.getChildFile ("Ferrowave4.clap");
    text.replaceWithText ("not a library");
    EXPECT_EQ (LoadCheck::checkBundle (1, text), "Ferrowave4.clap is not an x86-64 library");
}

// What the reader takes from a real library matches what the linker wrote.
TEST (LoadCheck, ReadsTheDynamicSectionAsTheLoaderDoes)
{
    const auto origin = LoadCheck::readElf (fixture ("bw_lc_origin_runpath"));
    EXPECT_TRUE (origin.isX8664);
    EXPECT_TRUE (origin.needed.contains ("libbw_lc_helper.so"));
    EXPECT_TRUE (origin.hasRunpath);
    EXPECT_EQ (origin.runpath, juce::StringArray { "$ORIGIN/lib" });
    EXPECT_EQ (origin.soname, "libbw_lc_origin_runpath.so");

    const auto oldStyle = LoadCheck::readElf (fixture ("bw_lc_origin_rpath"));
    EXPECT_FALSE (oldStyle.hasRunpath);
    EXPECT_EQ (oldStyle.rpath, juce::StringArray { "$ORIGIN/lib" });

    EXPECT_TRUE (LoadCheck::readElf (fixture ("bw_lc_execstack")).executableStack);
    EXPECT_FALSE (LoadCheck::readElf (fixture ("bw_lc_plain")).executableStack);

    const auto system = LoadCheck::SystemLibraries::read();
    const auto libc = LoadCheck::resolve ("libc.so.6", fixture ("bw_lc_plain"), {}, {}, system);
    ASSERT_TRUE (libc.existsAsFile());
    EXPECT_TRUE (LoadCheck::readElf (libc).versionsDefined.contains ("GLIBC_2.2.5"));
}

// A damaged library (cut short, or with any header byte changed) is read without a
// read past its end, and never passes for loadable unless it still is.
TEST (LoadCheck, DamagedLibrariesAreReadSafely)
{
    juce::MemoryBlock original;
    ASSERT_TRUE (fixture ("bw_lc_needs_absent").loadFileAsData (original));
    ScratchFolder scratch;
    const auto damaged = scratch.folder.getChildFile ("Ferrowave4.clap");
    const auto system = LoadCheck::SystemLibraries::read();

    for (size_t cut = 0; cut < original.getSize(); cut += juce::jmax ((size_t) 1, cut / 4))
    {
        damaged.replaceWithData (original.getData(), cut);
        EXPECT_NE (LoadCheck::whyNotLoadable (damaged, system), "") << "cut at " << cut;
    }

    juce::Random random (23);

    for (int round = 0; round < 2000; ++round)
    {
        auto bytes = original;
        const auto at = (size_t) random.nextInt (512);
        bytes[at] = (char) random.nextInt (256);
        damaged.replaceWithData (bytes.getData(), bytes.getSize());
        LoadCheck::whyNotLoadable (damaged, system);
    }
}

TEST (LoadCheck, ReadsTheLoadersCacheAndNothingFromADamagedOne)
{
    juce::MemoryBlock cache;

    if (! juce::File ("/etc/ld.so.cache").loadFileAsData (cache))
        GTEST_SKIP() << "this system has no /etc/ld.so.cache";

    const auto names = LoadCheck::readLoaderCache (cache);
    ASSERT_EQ (names.count ("libc.so.6"), 1u);
    EXPECT_TRUE (juce::File (names.at ("libc.so.6")).existsAsFile());

    for (const auto size : { (size_t) 0, (size_t) 10, (size_t) 47, cache.getSize() / 2 })
    {
        juce::MemoryBlock cut (cache.getData(), size);
        EXPECT_LE (LoadCheck::readLoaderCache (cut).size(), names.size());
    }

    juce::MemoryBlock garbage (4096, true);
    EXPECT_TRUE (LoadCheck::readLoaderCache (garbage).empty());
}

// Through the window: a copy this machine cannot load is installed and reported as
// such, with its reason, and the pass counts as failed.
TEST (LoadCheck, AnInstalledCopyThatCannotLoadIsReportedInTheFinishedView)
{
    struct Case
    {
        const char* library;
        juce::String line;
    };

    for (const auto& c : { Case { "bw_lc_needs_absent", "CLAP: installed but cannot be loaded here: libbw_lc_absent.so, which Ferrowave4.clap needs, is not on this system" },
                           Case { "bw_lc_needs_future_glibc", "CLAP: installed but cannot be loaded here: Ferrowave4.clap needs GLIBC_9.99 of libc.so.6; this system's goes up to GLIBC_2." } })
    {
        SCOPED_TRACE (c.library);
        TestHome home;
        MainComponent main;
        const auto archive = clapArchiveOf (fixture (c.library));
        main.setPayload (1, archive.getData(), archive.getSize());

        main.buttonClicked (findButton (main, "CLAP"));
        main.buttonClicked (findButton (main, "INSTALL"));
        ASSERT_TRUE (waitUntil ([&] { return ! main.isPassRunning(); }));

        EXPECT_TRUE (main.getBundle (1).existsAsFile());
        EXPECT_TRUE (main.getOutcome (1).failed());
        EXPECT_TRUE (main.getResultLine (1).startsWith (c.line)) << main.getResultLine (1);
    }
}

// A destination on a file system mounted noexec: every format is installed, and
// each is reported as not loadable here.
TEST (LoadCheck, ANoexecDestinationIsInstalledAndReportedAsNotLoadable)
{
    TestHome home;
    const auto mountPoint = home.home.getChildFile ("noexec");
    mountPoint.createDirectory();

    if (mount ("tmpfs", mountPoint.getFullPathName().toRawUTF8(), "tmpfs", MS_NOEXEC, "size=64m") != 0)
        GTEST_SKIP() << "cannot mount a file system here (needs root)";

    {
        MainComponent main;

        for (const auto* key : { "VST3_Path", "CLAP_Path", "LV2_Path" })
            main.destinationChanged (key, mountPoint.getChildFile (juce::String (key).upToFirstOccurrenceOf ("_", false, false)).getFullPathName());

        main.buttonClicked (findButton (main, "SELECT_ALL"));
        main.buttonClicked (findButton (main, "INSTALL"));
        EXPECT_TRUE (waitUntil ([&] { return ! main.isPassRunning(); }));

        for (int i = 0; i < 3; ++i)
        {
            SCOPED_TRACE (i);
            EXPECT_TRUE (main.getBundle (i).exists());
            EXPECT_TRUE (main.getOutcome (i).failed());
            EXPECT_EQ (main.getResultLine (i), format_names[i] + ": installed but cannot be loaded here: "
                                                   "its folder is on a file system mounted noexec, from which no host may run code");
        }
    }

    umount (mountPoint.getFullPathName().toRawUTF8());
}
