// The longest path of a local socket that every program here uses: the
// smallest address among the systems the app and the relay run on (macOS
// holds 104 bytes with the terminating NUL), so a path that works here works
// there too. Plain constexpr, so the relay may include it.
#pragma once
#include <cstddef>

constexpr size_t SOCKET_PATH_MAX = 103;
