#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

juce::File extractArchive (const char* archive, const juce::File& into)
{
    juce::ZipFile zip (juce::File (BW_PAYLOAD_DIR).getChildFile (archive));
    EXPECT_TRUE (zip.uncompressTo (into).wasOk());
    return into;
}

struct BlockFigures
{
    float inputPeak = 0.0f;
    float outputPeak = 0.0f;
    float outputRms = 0.0f;
    float largestChange = 0.0f;
    bool finite = true;
};

// Runs a 440 Hz sine at half scale through a hosted plug-in, in both channels.
BlockFigures processSine (juce::AudioPluginInstance& plugin)
{
    plugin.enableAllBuses();
    plugin.prepareToPlay (sampleRate, blockSize);

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::AudioBuffer<float> input (2, blockSize);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < blockSize; ++i)
            input.setSample (ch, i, 0.5f * std::sin (juce::MathConstants<float>::twoPi * 440.0f * (float) i / (float) sampleRate));

    BlockFigures figures;

    // A few blocks, so parameter ramps from the defaults have settled.
    for (int block = 0; block < 4; ++block)
    {
        buffer.makeCopyOf (input);
        juce::MidiBuffer midi;
        plugin.processBlock (buffer, midi);
    }

    double sumOfSquares = 0.0;

    for (int ch = 0; ch < 2; ++ch)
    {
        for (int i = 0; i < blockSize; ++i)
        {
            const auto in = input.getSample (ch, i);
            const auto out = buffer.getSample (ch, i);
            figures.finite = figures.finite && std::isfinite (out);
            figures.inputPeak = std::max (figures.inputPeak, std::abs (in));
            figures.outputPeak = std::max (figures.outputPeak, std::abs (out));
            figures.largestChange = std::max (figures.largestChange, std::abs (out - in));
            sumOfSquares += (double) out * out;
        }
    }

    figures.outputRms = (float) std::sqrt (sumOfSquares / (2.0 * blockSize));
    plugin.releaseResources();
    return figures;
}

void expectSaturated (const BlockFigures& figures)
{
    EXPECT_TRUE (figures.finite);
    EXPECT_GT (figures.outputPeak, 0.1f) << "silent";
    EXPECT_GT (figures.largestChange, 0.05f) << "passed through unchanged";

    // A sine's crest factor is sqrt 2; a saturated one is squarer.
    EXPECT_LT (figures.outputPeak / figures.outputRms, 1.3f);
}

} // namespace

TEST (PluginHosting, JuceVst3HostFindsInstantiatesAndRunsTheBundle)
{
    juce::TemporaryFile folder;
    const auto bundle = extractArchive ("vst3.zip", folder.getFile()).getChildFile ("Ferrowave4.vst3");

    juce::VST3PluginFormat format;
    const auto found = format.searchPathsForPlugins (juce::FileSearchPath (folder.getFile().getFullPathName()), true, false);
    ASSERT_EQ (found.size(), 1);
    EXPECT_EQ (juce::File (found[0]), bundle);

    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, bundle.getFullPathName());
    ASSERT_EQ (types.size(), 1);
    EXPECT_EQ (types[0]->name, "Ferrowave4");
    EXPECT_EQ (types[0]->version, "4.2.0");
    EXPECT_EQ (types[0]->manufacturerName, "Brindlewood");

    juce::String error;
    auto plugin = format.createInstanceFromDescription (*types[0], sampleRate, blockSize, error);
    ASSERT_NE (plugin, nullptr) << error;

    expectSaturated (processSine (*plugin));
    folder.getFile().deleteRecursively();
}

TEST (PluginHosting, JuceLv2HostFindsInstantiatesAndRunsTheBundle)
{
    juce::TemporaryFile folder;
    extractArchive ("lv2.zip", folder.getFile());

    juce::LV2PluginFormat format;
    const auto uris = format.searchPathsForPlugins (juce::FileSearchPath (folder.getFile().getFullPathName()), true, false);
    ASSERT_TRUE (uris.contains (FERROWAVE_LV2_URI)) << uris.joinIntoString (", ");

    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, FERROWAVE_LV2_URI);
    ASSERT_EQ (types.size(), 1);
    EXPECT_EQ (types[0]->name, "Ferrowave4");

    juce::String error;
    auto plugin = format.createInstanceFromDescription (*types[0], sampleRate, blockSize, error);
    ASSERT_NE (plugin, nullptr) << error;

    expectSaturated (processSine (*plugin));

    // Turning the drive down brings the sound back towards the input.
    for (auto* parameter : plugin->getParameters())
        if (parameter->getName (32) == "Drive")
            parameter->setValueNotifyingHost (0.0f);

    const auto clean = processSine (*plugin);
    EXPECT_LT (clean.largestChange, 0.5f);
    folder.getFile().deleteRecursively();
}

TEST (PluginHosting, TheLv2ManifestNamesTheFullUri)
{
    juce::TemporaryFile folder;
    const auto manifest = extractArchive ("lv2.zip", folder.getFile()).getChildFile ("Ferrowave4.lv2/manifest.ttl");
    const auto text = manifest.loadFileAsString();

    EXPECT_TRUE (text.contains ("<" FERROWAVE_LV2_URI ">")) << text;
    EXPECT_FALSE (text.contains ("<Ferrowave4>"));
    folder.getFile().deleteRecursively();
}

// Run by the journeys after a real install: the bundles in a home folder's default
// plug-in folders, as a host scanning its usual places finds them.
TEST (InstalledPlugins, JuceVst3ScanOfTheDefaultFoldersFindsTheInstalledBundle)
{
    const auto installedHome = juce::SystemStats::getEnvironmentVariable ("BW_INSTALLED_HOME", {});

    if (installedHome.isEmpty())
        GTEST_SKIP() << "BW_INSTALLED_HOME names a home folder with installed bundles";

    const auto previousHome = juce::SystemStats::getEnvironmentVariable ("HOME", {});
    setenv ("HOME", installedHome.toRawUTF8(), 1);

    juce::VST3PluginFormat format;
    const auto found = format.searchPathsForPlugins (format.getDefaultLocationsToSearch(), true, false);
    setenv ("HOME", previousHome.toRawUTF8(), 1);

    const auto expected = juce::File (installedHome).getChildFile (".vst3/Ferrowave4.vst3");
    ASSERT_TRUE (found.contains (expected.getFullPathName())) << found.joinIntoString (", ");

    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, expected.getFullPathName());
    ASSERT_EQ (types.size(), 1);
    EXPECT_EQ (types[0]->version, "4.2.0");
}
