/*
 * Puts the main component, the bundle installer and the settings store through broken settings
 * files, a killed install and competing processes. Each table row, kill point and concurrent test
 * gets its own TestHome, so none sees another's files. The process tests fork: a child makes the
 * installer or settings calls and leaves through _exit, while the parent follows it over pipes or
 * by polling. What is left on disk is checked only after the children have ended.
 */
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

// Maps each relative path to "link", "dir" or a content digest, so comparing two maps shows
// entries added, removed or altered. The link test comes first because existsAsFile would look
// through a link at its target. Link targets, modes and times are not recorded, so a change in
// those goes unnoticed.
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

// Clicks are delivered by calling the handler directly, selection before install. The callers
// check outcomes straight afterwards, so they rely on the install being over when the second call
// returns.
void installAll (MainComponent& main)
{
    main.buttonClicked (findButton (main, "SELECT_ALL"));
    main.buttonClicked (findButton (main, "INSTALL"));
}

} // namespace

TEST (FaultTable, SettingsFilesThatAreBrokenHugeOrHostile)
{
    // contents runs before the component exists and is given the home, so a row can put real paths
    // in its text or plant files there. check runs after the install.
    struct Row
    {
        const char* scenario;
        std::function<juce::MemoryBlock (const juce::File& home)> contents;
        std::function<void (const juce::File& home, MainComponent& main)> check;
    };

    // The byte count leaves out the terminating null, so the file holds exactly the text, and ""
    // gives an empty block.
    const auto text = [] (const juce::String& s) { return juce::MemoryBlock (s.toRawUTF8(), s.getNumBytesAsUTF8()); };

    // Index 0 is VST3, 1 is CLAP and 2 is LV2, here and in the other checks.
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
              // The fixed seed gives the same garbage on every run, so a failure can be repeated.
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
              // The value is a slash followed by 100 * 1024 * 1024 letters, 104857601 characters
              // in all, which is where the + 1 in the check comes from.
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
              // Quotes, the ampersand and the line break are written as XML escapes; the check
              // expects them decoded in the folder names.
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
              // x/../y has to come out as y directly under the home.
              EXPECT_TRUE (home.getChildFile ("y/Ferrowave4.vst3").isDirectory());
              EXPECT_FALSE (main.getOutcome (0).failed());
          } },
        { "a path that is a file, and one below a file",
          [=] (const juce::File& home)
          {
              // VST3 points at this file itself and CLAP at a path below it, while LV2 is usable.
              // The check wants the first two to fail, the third to succeed and the file to keep
              // its text, so one bad path must not stop the other formats.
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

        // Made only after the file is written, so that it meets the bad content at start-up.
        MainComponent main;
        installAll (main);
        row.check (home.home, main);

        // The settings panel reads the same file, and must open all the same.
        main.buttonClicked (findButton (main, "SETTINGS"));
        // The cast gives null both for a missing panel and for one of another type.
        ASSERT_NE (dynamic_cast<panel_settings*> (main.getPanel ("SETTINGS")), nullptr);

        // An unreadable file is neither repaired nor replaced.
        juce::MemoryBlock after;
        home.settingsFile().loadFileAsData (after);
        EXPECT_TRUE (after == bytes);
    }
}

// A SIGKILL at any point of an install leaves either the old bundle or the new one,
// never a half; the next start shows the old one and the next install clears up.
TEST (FaultTable, KilledInTheMiddleOfAnInstall)
{
    // Each string has to equal the entry name passed to the install callback, down to a folder's
    // trailing slash, or the child never reports that it has stopped.
    for (const auto* killAt : { "Ferrowave4.vst3/", "Ferrowave4.vst3/Contents/x86_64-linux/Ferrowave4.so",
                                "Ferrowave4.vst3/Contents/Resources/moduleinfo.json" })
    {
        SCOPED_TRACE (killAt);
        TestHome home;
        const auto destination = home.home.getChildFile (".vst3");
        const auto info = destination.getChildFile ("Ferrowave4.vst3/Contents/Resources/moduleinfo.json");
        // create also makes the missing parent folders. The old bundle is this one file, so any
        // new entry in its place shows up in the comparison with before.
        info.create();
        info.replaceWithText ("{ \"Version\": \"4.1.3\" }");
        const auto before = treeOf (destination.getChildFile ("Ferrowave4.vst3"));

        // Opened before the fork so that both processes hold the same pipe.
        int ready[2];
        ASSERT_EQ (pipe (ready), 0);
        const auto child = fork();
        ASSERT_GE (child, 0);

        if (child == 0)
        {
            BundleInstaller::install (destination, "Ferrowave4.vst3", BinaryData::vst3_zip, (size_t) BinaryData::vst3_zipSize,
                                      [&] (const juce::String& entry)
                                      {
                                          // The child reports with one byte and then sleeps inside
                                          // the callback, so the kill hits a known point in the
                                          // install instead of depending on timing. Other entries
                                          // return ok and the install goes on.
                                          if (entry == killAt)
                                          {
                                              [[maybe_unused]] const auto n = write (ready[1], "k", 1);
                                              pause();
                                          }

                                          return juce::Result::ok();
                                      });
            // Leaves without running the exit handlers and flushing the buffers that fork copied
            // from the test process.
            _exit (0);
        }

        char signal = 0;
        // Blocks until the child has reached the chosen entry.
        ASSERT_EQ (read (ready[0], &signal, 1), 1);
        kill (child, SIGKILL);
        // Waits until the child is really gone, so nothing can still write while the tree is
        // compared.
        waitpid (child, nullptr, 0);
        close (ready[0]);
        close (ready[1]);

        EXPECT_EQ (treeOf (destination.getChildFile ("Ferrowave4.vst3")), before);
        EXPECT_EQ (InstalledState::detect (0, destination.getChildFile ("Ferrowave4.vst3"), "4.2.0").statusText(),
                   "v4.1.3 NEEDS UPDATE");

        MainComponent main;
        // An outdated bundle is expected to be selected without a click, which is why only INSTALL
        // is pressed next.
        EXPECT_TRUE (main.isSelected (0));
        main.buttonClicked (findButton (main, "INSTALL"));
        EXPECT_EQ (main.getOutcome (0).kind, BundleInstaller::Outcome::Kind::installed);
        // The first entry found must be the bundle, and the count below must be 1, so anything the
        // killed install left beside it fails the test. Hidden entries are counted too, as the
        // flags do not exclude them.
        EXPECT_EQ (juce::RangedDirectoryIterator (destination, false, "*", juce::File::findFilesAndDirectories)->getFile(),
                   destination.getChildFile ("Ferrowave4.vst3"));
        EXPECT_EQ (destination.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
    }
}

// Two copies storing different keys at once: the first is held between its reading
// and its writing until the second is waiting for it (or has finished, which only
// a store that does not wait can do), so the two overlap every time. Both keys survive.
TEST (FaultTable, TwoCopiesStoringAtOnceLoseNothing)
{
    TestHome home;
    // Starts from a complete file, so that the LV2 path and the note, which neither store touches,
    // can be checked as survivors.
    DestinationSettings::create (home.settingsFile(), DestinationSettings::defaultDestinations (home.home));

    // The first child uses inside to say that it has read the file; the parent uses proceed to let
    // it go on and write.
    int inside[2], proceed[2];
    ASSERT_EQ (pipe (inside), 0);
    ASSERT_EQ (pipe (proceed), 0);

    const auto first = fork();
    ASSERT_GE (first, 0);

    if (first == 0)
    {
        // The callback holds this store between its reading and its writing until a byte arrives
        // on proceed.
        const auto stored = DestinationSettings::store (home.settingsFile(), "VST3_Path", "/first",
                                                        [&]
                                                        {
                                                            char c = 'i';
                                                            [[maybe_unused]] auto n = write (inside[1], &c, 1);
                                                            n = read (proceed[0], &c, 1);
                                                        });
        _exit (stored ? 0 : 1);
    }

    // With the parent's copy of the write end closed, a first child that ends without writing
    // gives an end of file here instead of a read that never returns.
    close (inside[1]);
    char signal = 0;
    ASSERT_EQ (read (inside[0], &signal, 1), 1) << "the first store never got between reading and writing";

    const auto second = fork();
    ASSERT_GE (second, 0);

    if (second == 0)
        _exit (DestinationSettings::store (home.settingsFile(), "CLAP_Path", "/second") ? 0 : 1);

    // The kernel lists a process blocked on a lock with "->" in /proc/locks.
    const auto secondIsWaiting = [second]
    {
        // The spaces keep process 123 from being found in a line about 1234.
        const auto pid = " " + juce::String (second) + " ";

        for (const auto& line : juce::StringArray::fromLines (juce::File ("/proc/locks").loadFileAsString()))
            if (line.contains ("->") && line.contains (pid))
                return true;

        return false;
    };

    int secondStatus = 0;
    auto secondEnded = false;
    // Bounds the wait at 30 seconds, in case the second store neither blocks nor ends.
    const auto deadline = juce::Time::getMillisecondCounter() + 30000;

    while (! secondIsWaiting() && ! secondEnded && juce::Time::getMillisecondCounter() < deadline)
    {
        // With WNOHANG, waitpid returns 0 while the child runs and its id once it has ended. That
        // call also collects the child, so secondEnded keeps the later waitpid from asking for it
        // again.
        secondEnded = waitpid (second, &secondStatus, WNOHANG) == second;
        juce::Thread::sleep (5);
    }

    EXPECT_TRUE (secondIsWaiting() || secondEnded) << "the second store neither waited nor finished";
    // Sent even if the expectation above failed; otherwise the first child would stay in its read
    // and the wait below would never end.
    [[maybe_unused]] const auto written = write (proceed[1], "p", 1);

    int firstStatus = 0;
    waitpid (first, &firstStatus, 0);

    if (! secondEnded)
        waitpid (second, &secondStatus, 0);

    for (const auto fd : { inside[0], proceed[0], proceed[1] })
        close (fd);

    // A raw wait status of 0 means a normal exit with code 0; a death by signal would not be 0.
    EXPECT_EQ (firstStatus, 0);
    EXPECT_EQ (secondStatus, 0);
    const auto root = juce::XmlDocument::parse (home.settingsFile());
    ASSERT_NE (root, nullptr);
    // If one store had written back a copy read before the other's change, one of these two keys
    // would still hold its default.
    EXPECT_EQ (root->getStringAttribute ("VST3_Path"), "/first");
    EXPECT_EQ (root->getStringAttribute ("CLAP_Path"), "/second");
    EXPECT_EQ (root->getStringAttribute ("LV2_Path"), home.home.getChildFile (".lv2").getFullPathName());
    EXPECT_EQ (root->getStringAttribute ("Important_Note:"), expectedSettingsNote);
}

// Two copies storing many times while the file is read over and over: every
// reading in between parses, and the last value of each key survives.
TEST (FaultTable, ReadingsDuringStoresAlwaysParse)
{
    TestHome home;
    DestinationSettings::create (home.settingsFile(), DestinationSettings::defaultDestinations (home.home));
    constexpr int rounds = 150;

    // Forks a child that stores the values 0 to 149 under its own key; the parent gets the process
    // id back at once, so both children run side by side.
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

    // A running child gives 0, an ended one its id, and one already collected -1. The second is
    // therefore polled only once the first has ended, and the loop stops when neither gives 0.
    for (int status = 0; waitpid (first, &status, WNOHANG) == 0 || waitpid (second, &status, WNOHANG) == 0;)
    {
        std::ifstream in (path, std::ios::binary);
        // The extra brackets around the first iterator keep this from being read as a function
        // declaration.
        const std::string bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());

        // Keeps the size and text of each bad reading, so the failure message shows what was in
        // the file at that moment.
        if (juce::XmlDocument::parse (juce::String::fromUTF8 (bytes.data(), (int) bytes.size())) == nullptr)
            unparseable.add (juce::String (bytes.size()) + " bytes: " + juce::String::fromUTF8 (bytes.data(), (int) bytes.size()));
    }

    waitpid (first, nullptr, 0);
    waitpid (second, nullptr, 0);

    EXPECT_TRUE (unparseable.isEmpty()) << unparseable.joinIntoString ("\n");
    const auto root = juce::XmlDocument::parse (home.settingsFile());
    ASSERT_NE (root, nullptr);
    // The last round is 149, so an older number here means that a later store was overwritten.
    EXPECT_EQ (root->getStringAttribute ("VST3_Path"), "/first/" + juce::String (rounds - 1));
    EXPECT_EQ (root->getStringAttribute ("CLAP_Path"), "/second/" + juce::String (rounds - 1));
    EXPECT_EQ (root->getStringAttribute ("Important_Note:"), expectedSettingsNote);
}
