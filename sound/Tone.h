#pragma once

// Plays a sine tone of hz for ms milliseconds on the default sound device and
// returns when it has ended. Without a usable sound device it returns at once.
void PlayTone(unsigned hz, unsigned ms);
