#include "sound/Tone.h"

#ifdef QZ47_HAVE_ALSA
#include <alsa/asoundlib.h>

#include <cmath>
#include <vector>

namespace {

constexpr unsigned SampleRate = 44100;

// Keeps ALSA from printing its own diagnostics when there is no sound device.
void SilentErrors(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

void PlayTone(unsigned hz, unsigned ms)
{
    if (hz == 0 || ms == 0)
        return;
    snd_lib_error_set_handler(SilentErrors);
    snd_pcm_t* pcm = nullptr;
    // Non-blocking open: a missing or busy device must never hold the caller.
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
        return;
    if (snd_pcm_nonblock(pcm, 0) < 0
        || snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, SampleRate, 1, 50000) < 0) {
        snd_pcm_close(pcm);
        return;
    }
    const std::size_t frames = static_cast<std::size_t>(SampleRate) * ms / 1000;
    std::vector<short> samples(frames);
    const double step = 2.0 * M_PI * hz / SampleRate;
    for (std::size_t i = 0; i < frames; ++i)
        samples[i] = static_cast<short>(12000.0 * std::sin(step * static_cast<double>(i)));
    std::size_t done = 0;
    while (done < frames) {
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples.data() + done, frames - done);
        if (n < 0) {
            if (snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0)
                break;
            continue;
        }
        done += static_cast<std::size_t>(n);
    }
    snd_pcm_drain(pcm);
    snd_pcm_close(pcm);
}

#elif defined(QZ47_HAVE_BEEP)
#include <windows.h>

// The system's own tone call: it returns when the tone has ended.
void PlayTone(unsigned hz, unsigned ms)
{
    // Beep takes 37 to 32,767 Hz.
    if (hz < 37 || hz > 32767 || ms == 0)
        return;
    Beep(hz, ms);
}

#else

void PlayTone(unsigned, unsigned) {}

#endif
