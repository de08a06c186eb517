#pragma once

// Plays a tone of hz for ms milliseconds and returns when it has ended: on
// Windows through Beep, on Linux a sine tone on the default ALSA device.
// Without a usable sound device it returns at once.
void PlayTone(unsigned hz, unsigned ms);
