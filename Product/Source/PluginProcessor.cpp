#include "PluginProcessor.h"

FerrowaveProcessor::FerrowaveProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, "Ferrowave4", createLayout())
{
    for (const auto& info : ferrowave::parameterInfos)
        parameterValues[info.id] = parameters.getRawParameterValue (info.key);
}

juce::AudioProcessorValueTreeState::ParameterLayout FerrowaveProcessor::createLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    for (const auto& info : ferrowave::parameterInfos)
    {
        layout.add (std::make_unique<juce::AudioParameterFloat> (
            juce::ParameterID { info.key, 1 },
            info.name,
            juce::NormalisableRange<float> (info.minimum, info.maximum, 0.01f),
            info.defaultValue,
            juce::AudioParameterFloatAttributes().withLabel (info.unit)));
    }

    return layout;
}

void FerrowaveProcessor::pushParametersToCore()
{
    for (const auto& info : ferrowave::parameterInfos)
        saturator.setParameter (info.id, parameterValues[info.id]->load());
}

void FerrowaveProcessor::prepareToPlay (double sampleRate, int)
{
    pushParametersToCore();
    saturator.prepare (sampleRate);
}

void FerrowaveProcessor::releaseResources() {}

bool FerrowaveProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto& output = layouts.getMainOutputChannelSet();

    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;

    return layouts.getMainInputChannelSet() == output;
}

void FerrowaveProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    for (auto ch = getTotalNumInputChannels(); ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear (ch, 0, buffer.getNumSamples());

    pushParametersToCore();
    saturator.process (buffer.getArrayOfWritePointers(), getTotalNumOutputChannels(), buffer.getNumSamples());
}

juce::AudioProcessorEditor* FerrowaveProcessor::createEditor()
{
    return new juce::GenericAudioProcessorEditor (*this);
}

bool FerrowaveProcessor::hasEditor() const                  { return true; }
const juce::String FerrowaveProcessor::getName() const      { return JucePlugin_Name; }
bool FerrowaveProcessor::acceptsMidi() const                { return false; }
bool FerrowaveProcessor::producesMidi() const               { return false; }
bool FerrowaveProcessor::isMidiEffect() const               { return false; }
double FerrowaveProcessor::getTailLengthSeconds() const     { return 0.0; }
int FerrowaveProcessor::getNumPrograms()                    { return 1; }
int FerrowaveProcessor::getCurrentProgram()                 { return 0; }
void FerrowaveProcessor::changeProgramName (int, const juce::String&) {}

const juce::String FerrowaveProcessor::getProgramName (int index)
{
    return index == 0 ? ferrowave::defaultProgramName : "";
}

// The one program is the default settings; an LV2 host applies it by loading the preset.
void FerrowaveProcessor::setCurrentProgram (int index)
{
    if (index != 0)
        return;

    for (auto* parameter : getParameters())
        parameter->setValueNotifyingHost (parameter->getDefaultValue());
}

void FerrowaveProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    if (auto xml = parameters.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

void FerrowaveProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (auto xml = getXmlFromBinary (data, sizeInBytes))
        if (xml->hasTagName (parameters.state.getType()))
            parameters.replaceState (juce::ValueTree::fromXml (*xml));
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new FerrowaveProcessor();
}
