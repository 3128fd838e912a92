#include <juce_gui_extra/juce_gui_extra.h>

#include "MainComponent.h"
#include "ProductInfo.h"

class bw_installerApplication final : public juce::JUCEApplication
{
public:
    bw_installerApplication() = default;

    const juce::String getApplicationName() override       { return ProjectInfo::projectName; }
    const juce::String getApplicationVersion() override    { return ProjectInfo::versionString; }
    bool moreThanOneInstanceAllowed() override             { return true; }

    void initialise (const juce::String&) override
    {
        // Without an X display JUCE has no screen to centre the window on and would
        // crash doing it; tell the user why the window cannot open instead.
        if (const auto problem = findDisplayProblem(); problem.isNotEmpty())
        {
            std::cerr << getApplicationName() << ": " << problem << std::endl;
            setApplicationReturnValue (1);
            quit();
            return;
        }

        mainWindow = std::make_unique<MainWindow> (getApplicationName());
    }

    void shutdown() override
    {
        mainWindow = nullptr;
    }

    void anotherInstanceStarted (const juce::String&) override {}

    void systemRequestedQuit() override
    {
        juce::JUCEApplicationBase::quit();
    }

    class MainWindow final : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (juce::String name)
            : DocumentWindow (name,
                              juce::Desktop::getInstance().getDefaultLookAndFeel()
                                  .findColour (juce::ResizableWindow::backgroundColourId),
                              DocumentWindow::allButtons,
                              false)
        {
            setUsingNativeTitleBar (true);
            setContentOwned (new MainComponent(), true);
            setResizable (true, true);

            if (auto* bounds = getConstrainer())
                bounds->setFixedAspectRatio (1.0);

            centreWithSize (getWidth(), getHeight());

            // One native window, made once it is set up: on the desktop from the start,
            // the title bar and resize settings would each replace it with a new one.
            addToDesktop();
            setVisible (true);
        }

        void closeButtonPressed() override
        {
            juce::JUCEApplication::getInstance()->systemRequestedQuit();
        }

        // A window manager's frame drag, or any other program, may resize the native
        // window without asking the constrainer; put the square back when that happens.
        void resized() override
        {
            juce::DocumentWindow::resized();

            if (auto* bounds = getConstrainer(); bounds != nullptr && getWidth() != getHeight()
                                                 && ! isMinimised() && ! isFullScreen())
                bounds->setBoundsForComponent (this, getBounds(), false, false, true, true);
        }

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    static juce::String findDisplayProblem()
    {
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr)
            return {};

        // JUCE loads the X client libraries at run time, so a missing one only shows here.
        for (const auto& [library, package] : { std::pair ("libX11.so.6", "libx11-6"),
                                                std::pair ("libXext.so.6", "libxext6") })
            if (juce::DynamicLibrary dll; ! dll.open (library))
                return juce::String ("cannot load ") + library + " (Debian package " + package + ")";

        const juce::String displayName (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}));

        if (displayName.isEmpty())
            return "DISPLAY is not set and there is no X display :0";

        return "cannot open the X display \"" + displayName + "\"";
    }

    std::unique_ptr<MainWindow> mainWindow;
};

START_JUCE_APPLICATION (bw_installerApplication)
