#pragma once

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <string>

// The sound of Ferrowave4, kept free of any plug-in API so that the VST3, LV2
// and CLAP builds all process audio with exactly the same code.
namespace ferrowave
{

struct ParameterInfo
{
    std::uint32_t id;
    const char* key;     // stable identifier used in saved state and by hosts
    const char* name;
    const char* unit;
    float minimum;
    float maximum;
    float defaultValue;
};

enum ParameterIndex : std::uint32_t
{
    driveParameter = 0,
    outputParameter = 1,
    numParameters = 2
};

inline constexpr ParameterInfo parameterInfos[numParameters] = {
    { driveParameter,  "drive",  "Drive",  "dB", 0.0f,   36.0f, 12.0f },
    { outputParameter, "output", "Output", "dB", -24.0f, 12.0f, 0.0f },
};

inline float decibelsToGain (float decibels)
{
    return std::pow (10.0f, decibels * 0.05f);
}

inline float clampParameter (std::uint32_t index, float value)
{
    const auto& info = parameterInfos[index];
    return value < info.minimum ? info.minimum : (value > info.maximum ? info.maximum : value);
}

// Stereo waveshaping saturation: a tanh curve driven by the input gain, with the
// level fall-off of heavy drive partly compensated, then an output trim.
// Gain changes are ramped across one block so automation does not click.
class Saturator
{
public:
    Saturator()
    {
        for (std::uint32_t i = 0; i < numParameters; ++i)
            values[i] = parameterInfos[i].defaultValue;

        currentDrive = targetDrive();
        currentOutput = targetOutput();
    }

    void setParameter (std::uint32_t index, float value)
    {
        if (index < numParameters)
            values[index] = clampParameter (index, value);
    }

    float getParameter (std::uint32_t index) const
    {
        return index < numParameters ? values[index] : 0.0f;
    }

    // Jumps to the current settings without a ramp, e.g. after activation.
    void reset()
    {
        currentDrive = targetDrive();
        currentOutput = targetOutput();
    }

    static float shape (float x, float driveGain)
    {
        // Dividing by tanh(drive) keeps a full-scale input at full scale, so drive
        // changes the colour more than the loudness.
        return std::tanh (x * driveGain) / std::tanh (driveGain);
    }

    void process (float* const* channels, int numChannels, int numSamples)
    {
        if (numSamples <= 0)
            return;

        const auto endDrive = targetDrive();
        const auto endOutput = targetOutput();
        const auto driveStep = (endDrive - currentDrive) / (float) numSamples;
        const auto outputStep = (endOutput - currentOutput) / (float) numSamples;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            auto* samples = channels[ch];

            if (samples == nullptr)
                continue;

            auto drive = currentDrive;
            auto output = currentOutput;

            for (int i = 0; i < numSamples; ++i)
            {
                drive += driveStep;
                output += outputStep;
                samples[i] = shape (samples[i], drive) * output;
            }
        }

        currentDrive = endDrive;
        currentOutput = endOutput;
    }

    // A small, versioned text form shared by every format's state chunk.
    std::string saveState() const
    {
        std::string text = "ferrowave4-state 1\n";

        for (const auto& info : parameterInfos)
            text += std::string (info.key) + " " + std::to_string (values[info.id]) + "\n";

        return text;
    }

    bool loadState (const std::string& text)
    {
        if (text.rfind ("ferrowave4-state 1\n", 0) != 0)
            return false;

        for (const auto& info : parameterInfos)
        {
            const auto keyAt = text.find (std::string ("\n") + info.key + " ");

            if (keyAt == std::string::npos)
                continue;

            const auto valueAt = keyAt + 2 + std::string (info.key).size();
            char* end = nullptr;
            const auto value = std::strtof (text.c_str() + valueAt, &end);

            if (end != text.c_str() + valueAt)
                setParameter (info.id, value);
        }

        return true;
    }

private:
    float targetDrive() const   { return decibelsToGain (values[driveParameter]); }
    float targetOutput() const  { return decibelsToGain (values[outputParameter]); }

    float values[numParameters] {};
    float currentDrive = 1.0f;
    float currentOutput = 1.0f;
};

} // namespace ferrowave
