#include <juce_gui_extra/juce_gui_extra.h>

// The start-up floor for the installer: the same kind of window, holding a
// 600 by 600 component that only fills itself with one colour.
namespace
{
    // bench/run.sh looks for this colour to tell the first painted frame.
    const juce::Colour fillColour (0xff3a6ea5);

    class FilledComponent final : public juce::Component
    {
    public:
        FilledComponent()
        {
            setSize (600, 600);
        }

        void paint (juce::Graphics& g) override
        {
            g.fillAll (fillColour);
        }
    };
}

class BareWindowApplication final : public juce::JUCEApplication
{
public:
    BareWindowApplication() = default;

    const juce::String getApplicationName() override       { return "bw_bare_window"; }
    const juce::String getApplicationVersion() override    { return JUCE_APPLICATION_VERSION_STRING; }
    bool moreThanOneInstanceAllowed() override             { return true; }

    void initialise (const juce::String&) override
    {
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
                              DocumentWindow::allButtons)
        {
            setUsingNativeTitleBar (true);
            setContentOwned (new FilledComponent(), true);
            setResizable (true, true);

            if (auto* bounds = getConstrainer())
                bounds->setFixedAspectRatio (1.0);

            centreWithSize (getWidth(), getHeight());
            setVisible (true);
        }

        void closeButtonPressed() override
        {
            juce::JUCEApplication::getInstance()->systemRequestedQuit();
        }

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    std::unique_ptr<MainWindow> mainWindow;
};

START_JUCE_APPLICATION (BareWindowApplication)
