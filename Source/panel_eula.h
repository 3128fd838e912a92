/*
 * Shows two joined texts in one word-wrapped box inside the shared panel frame. The text is set
 * once, in the constructor; a resize only places the box and the close button.
 */
#pragma once

#include "NoticesText.h"
#include "PanelFrame.h"

// The licence agreement, in a scrolling text box, followed by the third-party
// notices: what the installer and the plug-ins are built from, under which licences
// (noticesText, made at build time).
class panel_eula final : public juce::Component,
                         public juce::Button::Listener
{
public:
    panel_eula (juce::String licenceText, juce::String notices)
    {
        // Empty notices add nothing, not even the blank line between the two texts. The parameter
        // was taken by value, so appending leaves the caller's string alone.
        if (notices.isNotEmpty())
            licenceText << "\n\n" << notices;

        unit = 9.0f;
        textEditor = std::make_unique<juce::TextEditor> (juce::String(), (juce::juce_wchar) 0);
        addAndMakeVisible (*textEditor);
        textEditor->setMultiLine (true, true);
        textEditor->setText (licenceText, true);
        // Recolours text already in the box, so it has to follow setText.
        textEditor->applyColourToAllText (colorLight2, true);
        // Both outline colours are the same, so the border does not change when the box gains
        // focus.
        textEditor->setColour (juce::TextEditor::outlineColourId, colorDark1);
        textEditor->setColour (juce::TextEditor::focusedOutlineColourId, colorDark1);
        closeButton = PanelFrame::makeCloseButton (*this, *this);
    }

    ~panel_eula() override = default;

    void paint (juce::Graphics& g) override
    {
        PanelFrame::paint (g, unit, "LICENSE AGREEMENT", *closeButton);
    }

    void resized() override
    {
        textEditor->setBounds (PanelFrame::contentBounds (unit));
        closeButton->setBounds (PanelFrame::closeButtonBounds (unit));
    }

    void buttonClicked (juce::Button*) override
    {
        PanelFrame::close (*this);
    }

    float unit = 9.0f;
    std::unique_ptr<juce::TextEditor> textEditor;
    std::unique_ptr<juce::TextButton> closeButton;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (panel_eula)
};
