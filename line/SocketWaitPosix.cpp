/*
 * Waits on one socket with poll, and polls again when a signal interrupts the wait.
 */
#include "line/SocketWait.h"

#include <cerrno>
#include <poll.h>

bool WaitForSocket(int socket, bool forWrite, int timeoutMs)
{
    pollfd entry{};
    entry.fd = socket;
    entry.events = forWrite ? POLLOUT : POLLIN;
    int ready;
    do
        ready = poll(&entry, 1, timeoutMs);
    while (ready < 0 && errno == EINTR);
    return ready != 0;
}
