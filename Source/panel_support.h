/*
 * Fills a panel with one colour, without the titled frame, and closes it from its X button.
 */
#pragma once

#include "PanelFrame.h"

class panel_support final : public juce::Component,
                            public juce::Button::Listener
{
public:
    panel_support()
    {
        closeButton = PanelFrame::makeCloseButton (*this, *this);
    }

    ~panel_support() override = default;

    void paint (juce::Graphics& g) override
    {
        /* The fill comes first, or it would cover the close glyph. */
        g.fillAll (colorDark1);
        PanelFrame::paintCloseGlyph (g, unit, *closeButton);
    }

    void resized() override
    {
        closeButton->setBounds (PanelFrame::closeButtonBounds (unit));
    }

    void buttonClicked (juce::Button* button) override
    {
        /* The name decides, so another button could share this listener without closing the panel. */
        if (button->getName() == "X")
            PanelFrame::close (*this);
    }

    float unit = 9.0f;
    juce::String productName;
    juce::String productVersion;
    std::unique_ptr<juce::TextButton> closeButton;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (panel_support)
};
