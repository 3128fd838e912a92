/*
 * Draws a framed settings panel, holds the file and callback handed to it, and closes itself on a
 * click of its X button.
 */
#pragma once

#include "PanelFrame.h"

class panel_settings final : public juce::Component,
                             public juce::Button::Listener
{
public:
    using PathChanged = std::function<void (const juce::String&, const juce::String&)>;

    panel_settings (const juce::File& file, PathChanged callback)
        : settingsFile (file), onPathChanged (std::move (callback))
    {
        /* Has to exist before the first paint or resize, as both dereference it. */
        closeButton = PanelFrame::makeCloseButton (*this, *this);
    }

    ~panel_settings() override = default;

    void paint (juce::Graphics& g) override
    {
        PanelFrame::paint (g, unit, "SETTINGS", *closeButton);
    }

    void resized() override
    {
        closeButton->setBounds (PanelFrame::closeButtonBounds (unit));
    }

    void buttonClicked (juce::Button* button) override
    {
        /* Only a button with this name closes the panel; clicks from any other button reporting
           here are ignored. */
        if (button->getName() == "X")
            PanelFrame::close (*this);
    }

    float unit = 9.0f;
    juce::File settingsFile;
    PathChanged onPathChanged;
    std::unique_ptr<juce::TextButton> closeButton;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (panel_settings)
};
