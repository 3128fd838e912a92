#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

// One JUCE initialiser for the whole run: components, fonts, timers and the
// message loop all need it, and JUCE cannot be started twice in a process.
// HOME points at a fresh folder first, so no test can reach the real home.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    char homeTemplate[] = "/tmp/bw_tests_home_XXXXXX";

    if (mkdtemp (homeTemplate) == nullptr)
        return 2;

    setenv ("HOME", homeTemplate, 1);

    int result = 0;

    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }

    juce::File (homeTemplate).deleteRecursively();
    return result;
}
