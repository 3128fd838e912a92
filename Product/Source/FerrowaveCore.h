#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// Parameter changes glide to their new value over this time, whatever the host's
// block size, so automation neither clicks nor depends on how audio is cut up.
inline constexpr double smoothingMilliseconds = 20.0;

// The one program (VST3) and preset (LV2): the default settings.
inline constexpr const char* defaultProgramName = "Default";

// A linear glide of one gain, advanced one sample at a time so that splitting a
// block anywhere gives the same samples.
class GainRamp
{
public:
    void jumpTo (float gain)
    {
        current = target = gain;
        step = 0.0f;
        remaining = 0;
    }

    void glideTo (float gain, int length)
    {
        if (gain == target)
            return;

        target = gain;
        remaining = length;
        step = (target - current) / static_cast<float> (length);
    }

    float next()
    {
        if (remaining > 0)
        {
            // The last step lands exactly on the target, free of rounding drift.
            if (--remaining == 0)
                current = target;
            else
                current += step;
        }

        return current;
    }

private:
    float current = 1.0f;
    float target = 1.0f;
    float step = 0.0f;
    int remaining = 0;
};

// Stereo waveshaping saturation: a tanh curve driven by the input gain, with the
// level fall-off of heavy drive partly compensated, then an output trim.
class Saturator
{
public:
    Saturator()
    {
        for (std::uint32_t i = 0; i < numParameters; ++i)
            values[i] = parameterInfos[i].defaultValue;

        reset();
    }

    void prepare (double sampleRate)
    {
        rampLength = rampLengthAt (sampleRate);
        reset();
    }

    static int rampLengthAt (double sampleRate)
    {
        const auto samples = std::lround (sampleRate * smoothingMilliseconds / 1000.0);
        return samples > 1 ? static_cast<int> (samples) : 1;
    }

    int getRampLength() const   { return rampLength; }

    void setParameter (std::uint32_t index, float value)
    {
        if (index < numParameters)
            values[index] = clampParameter (index, value);
    }

    float getParameter (std::uint32_t index) const
    {
        return index < numParameters ? values[index] : 0.0f;
    }

    // Jumps to the current settings without a glide, e.g. after activation.
    void reset()
    {
        drive.jumpTo (targetDrive());
        output.jumpTo (targetOutput());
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

        drive.glideTo (targetDrive(), rampLength);
        output.glideTo (targetOutput(), rampLength);

        // Every channel starts from the same glide; the copies that ran through the
        // block become the state for the next one.
        auto endDrive = drive;
        auto endOutput = output;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            auto* samples = channels[ch];

            if (samples == nullptr)
                continue;

            endDrive = drive;
            endOutput = output;

            for (int i = 0; i < numSamples; ++i)
                samples[i] = shape (samples[i], endDrive.next()) * endOutput.next();
        }

        if (! hasAnyChannel (channels, numChannels))
        {
            for (int i = 0; i < numSamples; ++i)
            {
                endDrive.next();
                endOutput.next();
            }
        }

        drive = endDrive;
        output = endOutput;
    }

    // The saved state: a header line, then one "key value" line per parameter.
    // Values are written in the shortest form that reads back to the same float,
    // independent of the host's locale.
    std::string saveState() const
    {
        std::string text = stateHeader;

        for (const auto& info : parameterInfos)
        {
            char buffer[32];
            const auto result = std::to_chars (buffer, buffer + sizeof (buffer), values[info.id]);
            text += std::string (info.key) + " " + std::string (buffer, result.ptr) + "\n";
        }

        return text;
    }

    // All or nothing: unless the whole text is a complete state, nothing changes.
    // Version 1 came from 4.2.0 builds, which wrote "%f" in the host's locale, so its
    // values may carry a decimal comma.
    bool loadState (const std::string& text)
    {
        const auto isVersion1 = text.rfind (legacyStateHeader, 0) == 0;

        if (! isVersion1 && text.rfind (stateHeader, 0) != 0)
            return false;

        float loaded[numParameters] {};
        bool seen[numParameters] {};
        auto position = std::strlen (isVersion1 ? legacyStateHeader : stateHeader);

        while (position < text.size())
        {
            const auto lineEnd = text.find ('\n', position);

            if (lineEnd == std::string::npos)
                return false;

            const auto line = text.substr (position, lineEnd - position);
            position = lineEnd + 1;

            const auto space = line.find (' ');
            const auto* info = findParameter (line.substr (0, space));

            if (space == std::string::npos || info == nullptr || seen[info->id])
                return false;

            auto valueText = line.substr (space + 1);

            if (isVersion1)
                std::replace (valueText.begin(), valueText.end(), ',', '.');

            float value = 0.0f;
            const auto* end = valueText.data() + valueText.size();
            const auto result = std::from_chars (valueText.data(), end, value);

            if (result.ec != std::errc() || result.ptr != end || ! std::isfinite (value))
                return false;

            loaded[info->id] = value;
            seen[info->id] = true;
        }

        for (const auto wasSeen : seen)
            if (! wasSeen)
                return false;

        for (std::uint32_t i = 0; i < numParameters; ++i)
            setParameter (i, loaded[i]);

        return true;
    }

private:
    static constexpr const char* stateHeader = "ferrowave4-state 2\n";
    static constexpr const char* legacyStateHeader = "ferrowave4-state 1\n";

    static const ParameterInfo* findParameter (const std::string& key)
    {
        for (const auto& info : parameterInfos)
            if (key == info.key)
                return &info;

        return nullptr;
    }

    static bool hasAnyChannel (float* const* channels, int numChannels)
    {
        for (int ch = 0; ch < numChannels; ++ch)
            if (channels[ch] != nullptr)
                return true;

        return false;
    }

    float targetDrive() const   { return decibelsToGain (values[driveParameter]); }
    float targetOutput() const  { return decibelsToGain (values[outputParameter]); }

    float values[numParameters] {};
    GainRamp drive;
    GainRamp output;
    int rampLength = rampLengthAt (44100.0);
};

} // namespace ferrowave
