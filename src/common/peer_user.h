// Whose listener is on the other end of a local socket. The relay hands the
// console key to whoever listens on the app's socket, so it sends it only to
// a listener of its own user, and quillmont-mcp hands a session back only to
// an app that the relay would not refuse: both ask with this one function.
// Plain inline POSIX, so the relay may include it.
#pragma once
#include <sys/types.h>
#include <unistd.h>

#include "platform.h"

// 1 when the peer of the connected socket fd runs as this process's
// effective user, 0 when it runs as another (its uid in *uid), -1 when the
// system cannot tell (errno says why).
inline int peer_is_own_user(int fd, uid_t *uid) {
    if (peer_uid(fd, uid) != 0) return -1;
    return *uid == geteuid() ? 1 : 0;
}
