#include "run/station/StationSounds.h"

#include "sound/Tone.h"

#include <chrono>

StationSounds::StationSounds(bool on) : on_(on)
{
    if (on_)
        thread_ = std::thread([this] { Play(); });
}

StationSounds::~StationSounds()
{
    if (!on_)
        return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    thread_.join();
}

void StationSounds::Passed()
{
    Queue({{1568, 90}, {0, 60}, {2093, 140}});
}

void StationSounds::Failed()
{
    Queue({{330, 700}});
}

void StationSounds::Play(const StationEvent& event)
{
    using Kind = StationEvent::Kind;
    if (event.What == Kind::Passed)
        Passed();
    else if (event.What == Kind::Failed || event.What == Kind::Refused)
        Failed();
}

void StationSounds::Queue(std::initializer_list<Note> notes)
{
    if (!on_)
        return;
    {
        std::lock_guard lock(mutex_);
        queue_.insert(queue_.end(), notes.begin(), notes.end());
    }
    wake_.notify_all();
}

void StationSounds::Play()
{
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        const Note note = queue_.front();
        queue_.pop_front();
        lock.unlock();
        if (note.Hz == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(note.Ms));
        else
            PlayTone(note.Hz, note.Ms);
        lock.lock();
    }
}
