// libFuzzer target: any bytes as a job file. A job either reads, and then what
// the writer makes of it reads back the same, or it fails with one line.
#include "station/Job.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Job job;
    JobError error;
    if (!ParseJob(text, "/jobs", job, error)) {
        if (error.Message.empty() || error.Message.find('\n') != std::string::npos)
            std::abort();
        // A line of the input, or 0 for the job as a whole.
        if (error.Line < 0 || static_cast<std::size_t>(error.Line) > size + 1)
            std::abort();
        return 0;
    }
    Job again;
    if (!ParseJob(JobText(job), "/elsewhere", again, error) || !(again == job))
        std::abort();
    return 0;
}
