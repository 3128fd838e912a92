#include <gtest/gtest.h>

#include <BinaryData.h>

#include "ArchiveTestSupport.h"
#include "BundleInstaller.h"
#include "DestinationSettings.h"
#include "InstalledState.h"
#include "MainComponent.h"
#include "ScreenTestSupport.h"
#include "panel_settings.h"
#include "TestHome.h"

#include <csignal>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

// Faults and bad input met by a user or an attacker. Each row says what must hold
// afterwards: no crash, no hang, nothing outside the bundle's own path changed,
// and the user told where something failed.

namespace
{

std::map<juce::String, juce::String> treeOf (const juce::File& folder)
{
    std::map<juce::String, juce::String> files;

    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories,
                                                            juce::File::FollowSymlinks::no))
    {
        const auto& f = entry.getFile();
        files[f.getRelativePathFrom (folder)] = f.isSymbolicLink() ? "link" : (f.existsAsFile() ? contentDigest (f) : "dir");
    }

    return files;
}

void installAll (MainComponent& main)
{
    main.buttonClicked (findButton (main, "SELECT_ALL"));
    main.buttonClicked (findButton (main, "INSTALL"));
}

} // namespace

TEST (FaultTable, SettingsFilesThatAreBrokenHugeOrHostile)
{
    struct Row
    {
        const char* scenario;
        std::function<juce::MemoryBlock (const juce::File& home)> contents;
        std::function<void (const juce::File& home, MainComponent& main)> check;
    };

    const auto text = [] (const juce::String& s) { return juce::MemoryBlock (s.toRawUTF8(), s.getNumBytesAsUTF8()); };

    const auto expectDefaults = [] (const juce::File& home, MainComponent& main)
    {
        EXPECT_EQ (main.getDestination (0), home.getChildFile (".vst3"));
        EXPECT_EQ (main.getDestination (1), home.getChildFile (".clap"));
        EXPECT_EQ (main.getDestination (2), home.getChildFile (".lv2"));
    };

    const std::vector<Row> rows {
        { "not XML", [=] (const juce::File&) { return text ("VST3_Path=/x\nLV2_Path=/y\n"); }, expectDefaults },
        { "empty", [=] (const juce::File&) { return text (""); }, expectDefaults },
        { "an instruction followed by text inside the element",
          [=] (const juce::File&) { return text ("<Plugin_Manager_Settings VST3_Path=\"/x\"><?pi?>text</Plugin_Manager_Settings>"); },
          expectDefaults },
        { "binary garbage",
          [] (const juce::File&)
          {
              juce::MemoryBlock block (4096);
              juce::Random random (42);

              for (size_t i = 0; i < block.getSize(); ++i)
                  block[i] = (char) random.nextInt (256);

              return block;
          },
          expectDefaults },
        { "huge (100 MB) and not XML",
          [] (const juce::File&)
          {
              juce::MemoryBlock block (100 * 1024 * 1024);
              block.fillWith ('x');
              return block;
          },
          expectDefaults },
        { "huge (100 MB) attribute",
          [] (const juce::File&)
          {
              juce::MemoryOutputStream out;
              out << "<Plugin_Manager_Settings VST3_Path=\"/";
              out.writeRepeatedByte ('a', 100 * 1024 * 1024);
              out << "\"/>";
              return out.getMemoryBlock();
          },
          [] (const juce::File&, MainComponent& main)
          {
              // Taken as given; no folder can have that name, so that format fails and says so.
              EXPECT_EQ (main.getDestination (0).getFullPathName().length(), 100 * 1024 * 1024 + 1);
              EXPECT_TRUE (main.getOutcome (0).failed());
              EXPECT_TRUE (main.getOutcome (1).failed()) << "a missing key gives an empty destination";
          } },
        { "quotes, ampersands, newlines and non-ASCII in the paths",
          [=] (const juce::File& home)
          {
              return text ("<Plugin_Manager_Settings VST3_Path=\"" + home.getFullPathName() + "/a &quot;b&quot; &amp; c\" "
                           "CLAP_Path=\"" + home.getFullPathName() + "/line&#10;break\" "
                           "LV2_Path=\"" + home.getFullPathName() + "/caf\xc3\xa9 \xe2\x99\xab\"/>");
          },
          [] (const juce::File& home, MainComponent& main)
          {
              EXPECT_EQ (main.getDestination (0), home.getChildFile ("a \"b\" & c"));
              EXPECT_EQ (main.getDestination (1), home.getChildFile ("line\nbreak"));
              EXPECT_EQ (main.getDestination (2), home.getChildFile (juce::String::fromUTF8 ("caf\xc3\xa9 \xe2\x99\xab")));

              for (int i = 0; i < 3; ++i)
              {
                  EXPECT_FALSE (main.getOutcome (i).failed()) << main.getOutcome (i).reason;
                  EXPECT_TRUE (main.getBundle (i).exists());
              }
          } },
        { "paths with ..",
          [=] (const juce::File& home) { return text ("<Plugin_Manager_Settings VST3_Path=\"" + home.getFullPathName() + "/x/../y\" CLAP_Path=\"~/.clap\" LV2_Path=\"~/.lv2\"/>"); },
          [] (const juce::File& home, MainComponent& main)
          {
              EXPECT_TRUE (home.getChildFile ("y/Ferrowave4.vst3").isDirectory());
              EXPECT_FALSE (main.getOutcome (0).failed());
          } },
        { "a path that is a file, and one below a file",
          [=] (const juce::File& home)
          {
              home.getChildFile ("plain-file").replaceWithText ("user data");
              return text ("<Plugin_Manager_Settings VST3_Path=\"" + home.getFullPathName() + "/plain-file\" "
                           "CLAP_Path=\"" + home.getFullPathName() + "/plain-file/below\" LV2_Path=\"~/.lv2\"/>");
          },
          [] (const juce::File& home, MainComponent& main)
          {
              EXPECT_EQ (home.getChildFile ("plain-file").loadFileAsString(), "user data");
              EXPECT_TRUE (main.getOutcome (0).reason.contains (home.getChildFile ("plain-file").getFullPathName()));
              EXPECT_TRUE (main.getOutcome (1).failed());
              EXPECT_FALSE (main.getOutcome (2).failed());
          } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.scenario);
        TestHome home;
        const auto bytes = row.contents (home.home);

        // replaceWithData deletes the file when given nothing to write.
        if (bytes.isEmpty())
            home.settingsFile().create();
        else
            home.settingsFile().replaceWithData (bytes.getData(), bytes.getSize());

        MainComponent main;
        installAll (main);
        row.check (home.home, main);

        // The settings panel reads the same file, and must open all the same.
        main.buttonClicked (findButton (main, "SETTINGS"));
        ASSERT_NE (dynamic_cast<panel_settings*> (main.getPanel ("SETTINGS")), nullptr);

        // An unreadable file is neither repaired nor replaced.
        juce::MemoryBlock after;
        home.settingsFile().loadFileAsData (after);
        EXPECT_TRUE (after == bytes);
    }
}

TEST (FaultTable, ModuleInfoThatIsBrokenHugeOrOfTheWrongType)
{
    struct Row
    {
        const char* scenario;
        juce::String contents;
        const char* status;
    };

    const std::vector<Row> rows {
        { "malformed", "{ \"Version\": ", "INSTALLED" },
        { "huge", "{ \"Version\": \"4.1.0\", \"x\": \"" + juce::String::repeatedString ("y", 8 * 1024 * 1024) + "\" }", "INSTALLED" },
        { "Version as a number", "{ \"Version\": 4.1 }", "v4.1 NEEDS UPDATE" },
        { "Version as an object", "{ \"Version\": { \"major\": 4 } }", nullptr },
        { "Version as an array", "{ \"Version\": [4, 1, 0] }", nullptr },
        { "binary", juce::String::fromUTF8 ("\x01\x02\xff\xfe{", 5), "INSTALLED" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.scenario);
        TestHome home;
        const auto bundle = home.home.getChildFile ("Ferrowave4.vst3");
        const auto info = bundle.getChildFile ("Contents/Resources/moduleinfo.json");
        info.create();
        info.replaceWithText (row.contents);

        const auto state = InstalledState::detect (0, bundle, "4.2.0");
        EXPECT_TRUE (state.bundleExists);

        if (row.status != nullptr)
            EXPECT_EQ (state.statusText(), row.status);
        else
            EXPECT_TRUE (state.statusText().endsWith ("INSTALLED") || state.statusText().endsWith ("NEEDS UPDATE"));
    }
}

// A SIGKILL at any point of an install leaves either the old bundle or the new one,
// never a half; the next start shows the old one and the next install clears up.
TEST (FaultTable, KilledInTheMiddleOfAnInstall)
{
    for (const auto* killAt : { "Ferrowave4.vst3/", "Ferrowave4.vst3/Contents/x86_64-linux/Ferrowave4.so",
                                "Ferrowave4.vst3/Contents/Resources/moduleinfo.json" })
    {
        SCOPED_TRACE (killAt);
        TestHome home;
        const auto destination = home.home.getChildFile (".vst3");
        const auto info = destination.getChildFile ("Ferrowave4.vst3/Contents/Resources/moduleinfo.json");
        info.create();
        info.replaceWithText ("{ \"Version\": \"4.1.3\" }");
        const auto before = treeOf (destination.getChildFile ("Ferrowave4.vst3"));

        int ready[2];
        ASSERT_EQ (pipe (ready), 0);
        const auto child = fork();
        ASSERT_GE (child, 0);

        if (child == 0)
        {
            BundleInstaller::install (destination, "Ferrowave4.vst3", BinaryData::vst3_zip, (size_t) BinaryData::vst3_zipSize,
                                      [&] (const juce::String& entry)
                                      {
                                          if (entry == killAt)
                                          {
                                              [[maybe_unused]] const auto n = write (ready[1], "k", 1);
                                              pause();
                                          }

                                          return juce::Result::ok();
                                      });
            _exit (0);
        }

        char signal = 0;
        ASSERT_EQ (read (ready[0], &signal, 1), 1);
        kill (child, SIGKILL);
        waitpid (child, nullptr, 0);
        close (ready[0]);
        close (ready[1]);

        EXPECT_EQ (treeOf (destination.getChildFile ("Ferrowave4.vst3")), before);
        EXPECT_EQ (InstalledState::detect (0, destination.getChildFile ("Ferrowave4.vst3"), "4.2.0").statusText(),
                   "v4.1.3 NEEDS UPDATE");

        MainComponent main;
        EXPECT_TRUE (main.isSelected (0));
        main.buttonClicked (findButton (main, "INSTALL"));
        EXPECT_EQ (main.getOutcome (0).kind, BundleInstaller::Outcome::Kind::installed);
        EXPECT_EQ (juce::RangedDirectoryIterator (destination, false, "*", juce::File::findFilesAndDirectories)->getFile(),
                   destination.getChildFile ("Ferrowave4.vst3"));
        EXPECT_EQ (destination.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
    }
}

// Two copies storing different keys at nearly the same moment: both keys survive
// and every reading of the file in between parses.
TEST (FaultTable, TwoCopiesStoringAtOnceLoseNothing)
{
    TestHome home;
    DestinationSettings::create (home.settingsFile(), DestinationSettings::defaultDestinations (home.home));
    constexpr int rounds = 150;

    const auto storeMany = [&] (const char* key, const char* prefix)
    {
        const auto pid = fork();

        if (pid == 0)
        {
            for (int i = 0; i < rounds; ++i)
                DestinationSettings::store (home.settingsFile(), key, prefix + juce::String (i));

            _exit (0);
        }

        return pid;
    };

    const auto first = storeMany ("VST3_Path", "/first/");
    const auto second = storeMany ("CLAP_Path", "/second/");

    juce::StringArray unparseable;

    // Read as a whole, to the end of the file that was opened (JUCE's own streams
    // stop at the length of whatever the path names by the time they finish).
    const auto path = home.settingsFile().getFullPathName().toStdString();

    for (int status = 0; waitpid (first, &status, WNOHANG) == 0 || waitpid (second, &status, WNOHANG) == 0;)
    {
        std::ifstream in (path, std::ios::binary);
        const std::string bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());

        if (juce::XmlDocument::parse (juce::String::fromUTF8 (bytes.data(), (int) bytes.size())) == nullptr)
            unparseable.add (juce::String (bytes.size()) + " bytes: " + juce::String::fromUTF8 (bytes.data(), (int) bytes.size()));
    }

    waitpid (first, nullptr, 0);
    waitpid (second, nullptr, 0);

    EXPECT_TRUE (unparseable.isEmpty()) << unparseable.joinIntoString ("\n");
    const auto root = juce::XmlDocument::parse (home.settingsFile());
    ASSERT_NE (root, nullptr);
    EXPECT_EQ (root->getStringAttribute ("VST3_Path"), "/first/" + juce::String (rounds - 1));
    EXPECT_EQ (root->getStringAttribute ("CLAP_Path"), "/second/" + juce::String (rounds - 1));
    EXPECT_EQ (root->getStringAttribute ("Important_Note:"), DestinationSettings::noteText);
}
