#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>

// Points HOME at a fresh folder for one test and puts it back afterwards, so the
// installer's settings and destinations never reach a real home directory.
struct TestHome
{
    explicit TestHome (bool withSettingsFolder = true)
    {
        previous = juce::SystemStats::getEnvironmentVariable ("HOME", {});
        home = juce::File::createTempFile ("home");
        home.createDirectory();
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

        if (withSettingsFolder)
            settingsFolder().createDirectory();
    }

    ~TestHome()
    {
        setenv ("HOME", previous.toRawUTF8(), 1);
        home.deleteRecursively (false);
    }

    juce::File settingsFolder() const { return home.getChildFile ("Music/Brindlewood"); }
    juce::File settingsFile() const   { return settingsFolder().getChildFile ("PluginManagerSettings.txt"); }

    juce::File home;
    juce::String previous;
};

// The note every settings file carries, written out here so that a change to the
// program's text shows.
inline const juce::String expectedSettingsNote (
    "These are the paths that all Brindlewood installers will use for their respective formats. "
    "Edit them to personal taste, but keep in mind that some formats have specific homes. "
    "Use this feature at your own risk; follow the naming and separator conventions exactly "
    "as you see them, or you could end up with unintended consequences. If you delete this "
    "file, the next time you run the Plugin Manager for any BW product, a new one with the "
    "default locations will be written.");

// Puts a recording stand-in for a desktop program (xdg-open, zenity) first on PATH.
struct StandInProgram
{
    StandInProgram (const juce::String& name, const juce::String& answer = {})
    {
        folder = juce::File::createTempFile ("bin");
        folder.createDirectory();
        log = folder.getChildFile (name + ".log");

        const auto script = folder.getChildFile (name);
        script.replaceWithText ("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.getFullPathName() + "'\n"
                                + (answer.isNotEmpty() ? "printf '%s\\n' '" + answer + "'\n" : juce::String()),
                                false, false, "\n");
        script.setExecutePermission (true);

        previousPath = juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin");
        setenv ("PATH", (folder.getFullPathName() + ":" + previousPath).toRawUTF8(), 1);
    }

    ~StandInProgram()
    {
        setenv ("PATH", previousPath.toRawUTF8(), 1);
        folder.deleteRecursively();
    }

    // Waits for the program to have been started, since URLs open in a child process.
    juce::StringArray waitForCalls (int expectedLines, int timeoutMs = 5000) const
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (juce::Time::getMillisecondCounter() < end)
        {
            juce::StringArray lines;
            lines.addLines (log.loadFileAsString().trimEnd());
            lines.removeEmptyStrings();

            if (lines.size() >= expectedLines)
                return lines;

            juce::Thread::sleep (20);
        }

        return {};
    }

    juce::File folder, log;
    juce::String previousPath;
};
