/*
 * Turns changelog markdown into a styled, scrolling panel. The constructor parses the text once
 * into a flat list of blocks; each resize wraps those blocks to the visible width and stores their
 * positions, and painting only draws what was stored. So parsing has to come before the first
 * layout, and a layout before the first paint, which reuses the layout's unit and width.
 */
#include "panel_changelog.h"

namespace
{
    using Block = panel_changelog::Block;

    // How one kind of block is set; sizes and spaces are in units.
    struct BlockStyle
    {
        float fontSize;
        bool heading;
        juce::Colour colour;
        float spaceBefore;
        float spaceAfter;
        float indent;
    };

    // The numbers are multiplied by the unit during layout: at a unit of 9, an h1 is 45 high with
    // 13.5 above and 5.4 below. Spacers share the default row here, but layoutForWidth handles
    // them before it asks for a style.
    BlockStyle styleFor (Block::Type type)
    {
        switch (type)
        {
            case Block::h1:        return { 5.0f, true, colorLight1, 1.5f, 0.6f, 0.0f };
            case Block::h2:        return { 4.0f, true, colorLight1, 1.0f, 0.5f, 0.0f };
            case Block::h3:        return { 3.5f, true, colorLight1, 0.8f, 0.4f, 0.0f };
            case Block::bullet:    return { 3.0f, false, colorLight2, 0.0f, 0.3f, 4.0f };
            case Block::paragraph:
            case Block::spacer:
            default:               return { 3.0f, false, colorLight2, 0.0f, 0.3f, 0.0f };
        }
    }

    // The space after the marker is part of each test, so "**bold** text" and "#tag" stay
    // paragraphs, and so does "#### Deep", hashes included. The line arrives trimmed from
    // parseMarkdown, so a nested bullet looks the same as a top-level one.
    Block blockForLine (const juce::String& line)
    {
        if (line.startsWith ("### "))
            return { Block::h3, line.substring (4) };

        if (line.startsWith ("## "))
            return { Block::h2, line.substring (3) };

        if (line.startsWith ("# "))
            return { Block::h1, line.substring (2) };

        if (line.startsWith ("- ") || line.startsWith ("* "))
            return { Block::bullet, line.substring (2) };

        return { Block::paragraph, line };
    }
}

//==============================================================================
panel_changelog::ChangelogContent::ChangelogContent (std::vector<Block>& blocksToShow)
    : blocks (blocksToShow)
{
}

panel_changelog::ChangelogContent::~ChangelogContent() = default;

void panel_changelog::ChangelogContent::layoutForWidth (int newWidth, float newUnit)
{
    unit = newUnit;
    width = newWidth;

    const auto u = unit;
    // y is the running bottom edge. It starts one unit down as the top margin, and setSize adds
    // the same margin at the end.
    auto y = u;
    laid.clear();

    for (const auto& block : blocks)
    {
        LaidBlock entry;
        entry.type = block.type;

        // A spacer only takes up height, 13.5 at a unit of 9.
        if (block.type == Block::spacer)
        {
            entry.y = y;
            entry.height = 1.5f * u;
            y += entry.height;
        }
        else
        {
            const auto style = styleFor (block.type);
            const auto fontHeight = style.fontSize * u;

            // Headings are bold throughout; their single asterisks add italic on top.
            const auto emphasis = style.heading ? (int) juce::Font::bold : (int) juce::Font::plain;
            const juce::Font regularFont (fontHeight, emphasis);
            const juce::Font boldFont (fontHeight, juce::Font::bold);
            const juce::Font italicFont (fontHeight, emphasis | juce::Font::italic);

            entry.text.clear();
            entry.text.setJustification (juce::Justification::topLeft);
            entry.text.setWordWrap (juce::AttributedString::byWord);
            appendInlineRuns (entry.text, block.text, regularFont, boldFont, italicFont, style.colour);

            entry.indent = style.indent * u;

            juce::TextLayout layout;
            // The text loses its indent on the left and one unit on the right: a bullet at width
            // 600 and unit 9 wraps at 600 - 36 - 9 = 555.
            layout.createLayout (entry.text, (float) width - entry.indent - u);

            entry.height = layout.getHeight();
            entry.y = y + style.spaceBefore * u;
            y = entry.y + entry.height + style.spaceAfter * u;
        }

        laid.push_back (std::move (entry));
    }

    setSize (width, juce::roundToInt (u + y));
}

void panel_changelog::ChangelogContent::paint (juce::Graphics& g)
{
    const auto u = unit;

    for (const auto& entry : laid)
    {
        if (entry.type == Block::spacer)
            continue;

        if (entry.type == Block::bullet)
        {
            // The dot fills 0.5 to 3.5 units, inside the 4 units by which styleFor indents bullet
            // text. A change to that indent or font size has to be matched here.
            g.setColour (colorLight2);
            g.setFont (juce::Font (3.0f * u, juce::Font::bold));
            g.drawText (juce::String::charToString ((juce::juce_wchar) 0x2022),
                        juce::Rectangle<float> (0.5f * u, entry.y, 3.0f * u, 3.5f * u).toNearestInt(),
                        juce::Justification::topLeft, false);
        }

        // Same width as when measured, so the lines break where the layout said;
        // one unit of extra height keeps descenders of the last line whole.
        entry.text.draw (g, { entry.indent, entry.y, (float) width - entry.indent - u, entry.height + u });
    }
}

//==============================================================================
panel_changelog::panel_changelog (const juce::String& markdownText, const juce::String& name)
    : productName (name)
{
    unit = 9.0f;
    parseMarkdown (markdownText);

    content = std::make_unique<ChangelogContent> (blocks);
    viewport = std::make_unique<juce::Viewport> (juce::String());
    addAndMakeVisible (*viewport);

    // The panel owns the content; the viewport only shows it, and only ever
    // scrolls vertically because the text is wrapped to the visible width.
    viewport->setViewedComponent (content.get(), false);
    viewport->setScrollBarsShown (true, false, false, false);

    closeButton = PanelFrame::makeCloseButton (*this, *this);
}

panel_changelog::~panel_changelog() = default;

void panel_changelog::paint (juce::Graphics& g)
{
    PanelFrame::paint (g, unit, "CHANGELOG - " + productName.toUpperCase(), *closeButton);
}

void panel_changelog::resized()
{
    // The viewport needs its bounds first, because the visible width that the text is wrapped to
    // follows from them.
    viewport->setBounds (PanelFrame::contentBounds (unit));
    content->layoutForWidth (viewport->getMaximumVisibleWidth(), unit);
    closeButton->setBounds (PanelFrame::closeButtonBounds (unit));
}

// The button is not looked at, so any button that reports here closes the panel.
void panel_changelog::buttonClicked (juce::Button*)
{
    PanelFrame::close (*this);
}

//==============================================================================
void panel_changelog::parseMarkdown (const juce::String& markdownText)
{
    // "# Log", a blank line, "## 1.2" and "- Fix" give two blocks: an h2 "1.2" and a bullet "Fix".
    juce::StringArray lines;
    lines.addLines (markdownText);

    auto titleSeen = false;

    for (const auto& rawLine : lines)
    {
        // Trimming both ends makes a line of spaces count as blank and lets indented markers be
        // recognised.
        const auto line = trimRight (rawLine).trimStart();

        if (line.isEmpty())
        {
            // A run of blank lines is one gap, and there is no gap before the first block.
            if (titleSeen && ! blocks.empty() && blocks.back().type != Block::spacer)
                blocks.push_back ({ Block::spacer, {} });

            continue;
        }

        if (! titleSeen)
        {
            // The first line with text is dropped as the title, whatever marker it has.
            titleSeen = true;
            continue;
        }

        blocks.push_back (blockForLine (line));
    }
}

juce::String panel_changelog::trimRight (const juce::String& text)
{
    // n counts the characters to keep; text that is all whitespace ends at 0 and gives an empty
    // string.
    auto n = text.length();

    while (n > 0 && juce::CharacterFunctions::isWhitespace (text[n - 1]))
        --n;

    return text.substring (0, n);
}

void panel_changelog::appendInlineRuns (juce::AttributedString& target, const juce::String& text,
                                        const juce::Font& regularFont, const juce::Font& boldFont,
                                        const juce::Font& italicFont, juce::Colour colour)
{
    // One pass from left to right: "a **b** c" becomes plain "a ", bold "b", plain " c". Runs do
    // not nest, so asterisks inside a bold run are shown as they are.
    const auto n = text.length();
    juce::String pending;

    // Has to run before each styled run is appended, or the plain text collected so far would land
    // after it.
    const auto flush = [&]
    {
        if (pending.isNotEmpty())
        {
            target.append (pending, regularFont, colour);
            pending.clear();
        }
    };

    for (int i = 0; i < n;)
    {
        if (i + 1 < n && text[i] == '*' && text[i + 1] == '*')
        {
            const auto close = text.indexOf (i + 2, "**");

            // Rejects both a missing partner (-1) and an empty pair such as "****".
            if (close > i + 2)
            {
                flush();
                target.append (text.substring (i + 2, close), boldFont, colour);
                i = close + 2;
                continue;
            }
        }

        // Also reached by a "**" without a usable partner: it may still open an italic run.
        if (text[i] == '*')
        {
            const auto close = text.indexOfChar (i + 1, '*');

            // In "**a*" the first asterisk finds its neighbour at i + 1 and stays plain; the
            // second one then opens an italic "a".
            if (close > i + 1)
            {
                flush();
                target.append (text.substring (i + 1, close), italicFont, colour);
                i = close + 1;
                continue;
            }
        }

        pending += text[i];
        ++i;
    }

    // Writes the plain text after the last styled run, which would otherwise be lost.
    flush();
}
