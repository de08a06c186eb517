/*
 * Waits on one socket with WSAPoll; its SOCKET_ERROR is nonzero and gives true.
 */
#include "line/SocketWait.h"

#include <winsock2.h>

bool WaitForSocket(int socket, bool forWrite, int timeoutMs)
{
    WSAPOLLFD entry{};
    entry.fd = static_cast<SOCKET>(socket);
    entry.events = forWrite ? POLLWRNORM : POLLRDNORM;
    return WSAPoll(&entry, 1, timeoutMs) != 0;
}
