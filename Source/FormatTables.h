#pragma once

#include <juce_core/juce_core.h>

// Format tables, in format order: 0 = VST3, 1 = CLAP, 2 = LV2. format_names goes on
// with three formats this build does not install.
extern const juce::StringArray format_names;
extern const juce::StringArray format_extensions;

// The name a product's bundles carry: the product name with its first space turned
// into "_" (the packing step names the archives' bundles the same way).
juce::String bundleProductName (const juce::String& productName);
