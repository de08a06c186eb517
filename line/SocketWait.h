#pragma once
// Waits until a socket can be read (or written), at most timeoutMs. False on
// time-out; true when ready or in error (the caller's next call finds out).
bool WaitForSocket(int socket, bool forWrite, int timeoutMs);
