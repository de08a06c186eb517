#pragma once
// The station's pass and fail sounds, played one after the other on a thread
// of their own so that no slot waits for them. Pass: two short high tones;
// fail: one long low tone.
#include "run/station/Station.h"

#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <thread>

class StationSounds {
public:
    explicit StationSounds(bool on);
    ~StationSounds();
    StationSounds(const StationSounds&) = delete;
    StationSounds& operator=(const StationSounds&) = delete;

    void Passed();
    void Failed();
    // The sound of an event: a board passed, or failed or was refused; none for the others.
    void Play(const StationEvent& event);

private:
    struct Note {
        unsigned Hz;  // 0: a pause
        unsigned Ms;
    };
    void Queue(std::initializer_list<Note> notes);
    void Play();

    bool on_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Note> queue_;
    bool stop_ = false;
    std::thread thread_;
};
