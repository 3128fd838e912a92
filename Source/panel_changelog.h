/*
 * Draws a framed panel titled with the upper-cased product name, and closes it when its button is
 * clicked.
 */
#pragma once

#include "PanelFrame.h"

class panel_changelog final : public juce::Component,
                              public juce::Button::Listener
{
public:
    panel_changelog (const juce::String&, const juce::String& name)
        : productName (name)
    {
        /* Made here because paint and resized both dereference the button. */
        closeButton = PanelFrame::makeCloseButton (*this, *this);
    }

    ~panel_changelog() override = default;

    void paint (juce::Graphics& g) override
    {
        PanelFrame::paint (g, unit, "CHANGELOG - " + productName.toUpperCase(), *closeButton);
    }

    void resized() override
    {
        closeButton->setBounds (PanelFrame::closeButtonBounds (unit));
    }

    void buttonClicked (juce::Button*) override
    {
        PanelFrame::close (*this);
    }

    float unit = 9.0f;
    juce::String productName;
    std::unique_ptr<juce::TextButton> closeButton;

private:
    /* The JUCE macro forbids copying and, in debug builds, reports panels that were never
       destroyed. */
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (panel_changelog)
};
