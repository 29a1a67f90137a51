#include "platform/audio_converter.h"
#include "platform/audio_output.h"

#include "tests/support/temp_home.h"
#include "tests/support/wav_file.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include <sndfile.h>

#include <cmath>
#include <fstream>

namespace korvel {
namespace {

double rms(const std::vector<float>& samples, std::size_t from = 0, std::size_t to = SIZE_MAX)
{
    to = std::min(to, samples.size());
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += double(samples[i]) * samples[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

TEST(AudioConverter, ResamplesRealSpeechAt22050HzKeepingLengthAndLevel)
{
    const QString path = testing::makeTempDir("audio") + "/speech.wav";
    ASSERT_EQ(QProcess::execute("espeak-ng", {"-w", path, "Testing the converter with real speech."}), 0);
    const testing::Wav wav = testing::readWav(path);
    const SF_INFO& info = wav.info;
    const std::vector<float>& original = wav.samples;
    ASSERT_EQ(info.samplerate, 22050);
    ASSERT_EQ(info.channels, 1);

    const std::vector<float> samples = AudioConverter::readFile(path.toStdString());
    const double expected = double(info.frames) * 16000.0 / 22050.0;
    EXPECT_NEAR(double(samples.size()), expected, 2.0);
    EXPECT_NEAR(rms(samples), rms(original), rms(original) * 0.03);
    EXPECT_GT(rms(samples), 0.01);
}

TEST(AudioConverter, MixesStereoDownAndResamples44100)
{
    const QString path = testing::makeTempDir("audio") + "/stereo.wav";
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.toLocal8Bit().constData(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    std::vector<float> frames(44100 * 2);
    for (int i = 0; i < 44100; ++i) {
        const float s = float(std::sin(2 * M_PI * 440.0 * i / 44100.0));
        frames[2 * i] = 0.6f * s;     // left
        frames[2 * i + 1] = 0.2f * s; // right, in phase
    }
    sf_writef_float(file, frames.data(), 44100);
    sf_close(file);

    const std::vector<float> samples = AudioConverter::readFile(path.toStdString());
    EXPECT_NEAR(double(samples.size()), 16000.0, 2.0);
    // The mono mix is the mean of the channels: a 0.4 sine, whose RMS is 0.4/sqrt(2).
    EXPECT_NEAR(rms(samples, 1000, 15000), 0.4 / std::sqrt(2.0), 0.005);
}

TEST(AudioConverter, UnreadableFilesAreErrorsThatNameTheFile)
{
    const QString folder = testing::makeTempDir("audio");
    const QString text = folder + "/notes.wav";
    {
        QFile file(text);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("This is a text file, not a recording.\n");
    }
    for (const QString& path : {text, folder + "/missing.wav"}) {
        try {
            AudioConverter::readFile(path.toStdString());
            FAIL() << "expected an error for " << path.toStdString();
        } catch (const AudioFileError& error) {
            EXPECT_NE(std::string(error.what()).find(path.toStdString()), std::string::npos) << error.what();
        }
    }
}

TEST(AudioConverter, ConvertsOneBufferAndRejectsNonsenseFormats)
{
    const std::vector<float> stereo{0.5f, -0.5f, 1.0f, 0.0f};
    EXPECT_EQ(AudioConverter::convert(stereo.data(), 2, 2, 16000), (std::vector<float>{0.0f, 0.5f}));
    EXPECT_THROW(AudioConverter::convert(stereo.data(), 2, 0, 16000), AudioFileError);
    EXPECT_THROW(AudioConverter::convert(stereo.data(), 2, 2, 0), AudioFileError);
    // Rates no recording has: resampling a claimed 1 Hz up to 16 kHz would turn a second of
    // samples into hours of them.
    for (const double rate : {1.0, 999.0, 768001.0, 1e12, std::nan("")}) {
        SCOPED_TRACE(rate);
        EXPECT_THROW(AudioConverter::convert(stereo.data(), 2, 2, rate), AudioFileError);
        AudioConverter::Stream stream;
        EXPECT_THROW(stream.process(stereo.data(), 2, 2, rate), AudioFileError);
    }
    EXPECT_EQ(AudioConverter::convert(stereo.data(), 2, 2, 1000).size(), 32u);
}

// A file whose header claims a rate or a channel count no recording has is refused with its
// name before anything is decoded or resampled; so is one longer than a recording can be.
TEST(AudioConverter, FilesOfImpossibleFormatsOrLengthsAreRefused)
{
    const QString folder = testing::makeTempDir("odd-audio");
    struct Case {
        const char* name;
        int rate, channels;
        sf_count_t frames;
        const char* mentions;
    };
    const Case cases[] = {
        {"one-hertz.wav", 1, 1, 80000, "channels at 1 Hz) is not one of a recording"},
        {"ultrasonic.wav", 2000000, 1, 100, "is not one of a recording"},
        {"too-long.wav", 1000, 1, sf_count_t(AudioConverter::maximumFileSeconds * 1000) + 1, "is longer than 4 hours"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (folder + "/" + c.name).toStdString();
        SF_INFO info{};
        info.samplerate = c.rate;
        info.channels = c.channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_U8;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        const std::vector<float> silence(std::size_t(c.frames) * std::size_t(c.channels), 0.0f);
        sf_writef_float(file, silence.data(), c.frames);
        sf_close(file);
        try {
            AudioConverter::readFile(path);
            ADD_FAILURE() << "expected an audio file error";
        } catch (const AudioFileError& error) {
            EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
        }
    }
}


// Buffer by buffer, in buffers of awkward sizes, the stream gives what one conversion of the whole
// gives: no seams, no lost fractions, and the resampler's tail comes out with the flush.
TEST(AudioConverterStream, MatchesOneConversionOfTheWhole)
{
    struct Case {
        double rate;
        int channels;
    };
    const std::vector<std::size_t> sizes{4096, 1, 333, 4096, 7, 2048, 4095};
    for (const Case& c : {Case{8000, 1}, Case{44100, 2}, Case{48000, 1}, Case{16000, 2}}) {
        std::vector<float> input;
        std::size_t frames = 0;
        for (std::size_t size : sizes)
            frames += size;
        for (std::size_t i = 0; i < frames; ++i)
            for (int ch = 0; ch < c.channels; ++ch)
                input.push_back(float(0.4 * std::sin(2 * M_PI * 330.0 * double(i) / c.rate + ch)));
        AudioConverter::Stream stream;
        std::vector<float> streamed;
        std::size_t at = 0;
        for (std::size_t size : sizes) {
            const std::vector<float> out = stream.process(input.data() + at * std::size_t(c.channels), size, c.channels, c.rate);
            streamed.insert(streamed.end(), out.begin(), out.end());
            at += size;
        }
        EXPECT_THROW(stream.process(input.data(), 10, 0, c.rate), AudioFileError); // leaves the stream alone
        const std::vector<float> tail = stream.flush();
        streamed.insert(streamed.end(), tail.begin(), tail.end());

        const std::vector<float> whole = AudioConverter::convert(input.data(), frames, c.channels, c.rate);
        ASSERT_EQ(streamed.size(), whole.size()) << c.rate;
        for (std::size_t i = 0; i < whole.size(); ++i)
            ASSERT_NEAR(streamed[i], whole[i], 1e-4) << c.rate << " Hz at " << i;
        EXPECT_TRUE(stream.flush().empty());
    }
}

// A FLAC file of silence, with its STREAMINFO's total-samples field then set to `claimed`.
std::string flacClaiming(const QString& folder, const char* name, int rate, int channels, sf_count_t frames,
                         std::uint64_t claimed)
{
    const std::string path = (folder + "/" + name).toStdString();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    if (!file)
        return path;
    const std::vector<float> silence(std::size_t(frames) * std::size_t(channels), 0.0f);
    sf_writef_float(file, silence.data(), frames);
    sf_close(file);
    // "fLaC", a block header, then STREAMINFO: the 64 bits at byte 10 of it end in the 36-bit count.
    std::fstream patch(path, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char field[8];
    patch.seekg(8 + 10);
    patch.read(reinterpret_cast<char*>(field), 8);
    std::uint64_t bits = 0;
    for (unsigned char byte : field)
        bits = bits << 8 | byte;
    bits = (bits & ~((std::uint64_t(1) << 36) - 1)) | claimed;
    for (int i = 7; i >= 0; --i, bits >>= 8)
        field[i] = static_cast<unsigned char>(bits & 0xFF);
    patch.seekp(8 + 10);
    patch.write(reinterpret_cast<const char*>(field), 8);
    return path;
}

// Compressed files claim what they like: a header beyond the bounds (in length, or in samples over
// all channels, the cost of many channels at a high rate) is refused before anything is decoded,
// and one that claims more than the file holds gives what it holds, to the readers and to replay.
TEST(AudioConverter, CompressedFilesAreJudgedBySamplesAndByWhatTheyHold)
{
    const QString folder = testing::makeTempDir("flac-claims");
    const auto secondsLimit = std::uint64_t(AudioConverter::maximumFileSeconds * 16000);
    const auto sampleLimit = std::uint64_t(AudioConverter::maximumFileSamples / 8);
    struct Case {
        const char* name;
        int rate, channels;
        std::uint64_t claimed;
        const char* refusal; // null: read what the file holds, one second
    };
    const Case cases[] = {
        {"forever.flac", 16000, 1, (std::uint64_t(1) << 36) - 1, "is longer than 4 hours"},
        {"eight-channels.flac", 192000, 8, sampleLimit + 1, "holds more samples than 4 hours of 48 kHz stereo"},
        {"overstated.flac", 16000, 1, secondsLimit - 1, nullptr},
        {"overstated-stereo.flac", 44100, 2, 44100 * 3600, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = flacClaiming(folder, c.name, c.rate, c.channels, c.rate, c.claimed);
        if (c.refusal) {
            try {
                AudioConverter::readFile(path);
                ADD_FAILURE() << "expected an audio file error";
            } catch (const AudioFileError& error) {
                EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
                EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
            }
            EXPECT_EQ(AudioOutput::system().open(QString::fromStdString(path)), nullptr);
            continue;
        }
        EXPECT_NEAR(double(AudioConverter::readFile(path).size()), 16000.0, 16.0);
        const auto playback = AudioOutput::system().open(QString::fromStdString(path));
        ASSERT_NE(playback, nullptr);
        EXPECT_DOUBLE_EQ(playback->duration(), 1.0);
    }
}

} // namespace
} // namespace korvel
