// Reading the app's console key. The relay sends the key it reads, and
// quillmont-mcp hands a session back only when the relay would find a key it
// sends, so both read and judge the file with this one function. Plain
// inline POSIX, so the relay may include it.
#pragma once
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// What is wrong with a key file; KEY_OK when it holds a key to send.
enum key_fault {
    KEY_OK,
    KEY_MISSING,      // opening the key file failed with ENOENT or ENOTDIR (err)
    KEY_UNREADABLE,   // opening or reading it failed otherwise (err)
    KEY_NOT_REGULAR,  // a directory, FIFO, device or socket (mode holds its type)
    KEY_EMPTY,        // nothing but line ends and spaces
    KEY_MALFORMED,    // byte number `at` (from 1) is not a lower-case hexadecimal digit
};
struct key_reading {
    key_fault fault;
    int err;        // the system error, 0 when there is none
    unsigned mode;  // KEY_NOT_REGULAR: the file's st_mode
    size_t at;      // KEY_MALFORMED: the position of the first wrong byte, from 1
};

// Reads the key file at path into key: its first 255 bytes less trailing
// '\n', '\r' and ' ', NUL-terminated. A key is 1 or more lower-case
// hexadecimal digits.
inline key_reading read_key_file(const char *path, char (&key)[256]) {
    // Non-blocking, so that a FIFO in its place cannot hold the reader at the
    // open; only a regular file is a key.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {errno == ENOENT || errno == ENOTDIR ? KEY_MISSING : KEY_UNREADABLE, errno, 0, 0};
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return {KEY_UNREADABLE, err, 0, 0};
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return {KEY_NOT_REGULAR, 0, static_cast<unsigned>(st.st_mode), 0};
    }
    size_t len = 0;
    int read_err = 0;
    while (len < sizeof key - 1) {
        ssize_t r = read(fd, key + len, sizeof key - 1 - len);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) read_err = errno;
        if (r <= 0) break;
        len += static_cast<size_t>(r);
    }
    close(fd);
    key[len] = 0;
    if (len == 0 && read_err != 0) return {KEY_UNREADABLE, read_err, 0, 0};
    while (len > 0 && (key[len - 1] == '\n' || key[len - 1] == '\r' || key[len - 1] == ' ')) key[--len] = 0;
    if (len == 0) return {KEY_EMPTY, 0, 0, 0};
    for (size_t i = 0; i < len; i++)
        if (!((key[i] >= '0' && key[i] <= '9') || (key[i] >= 'a' && key[i] <= 'f')))
            return {KEY_MALFORMED, 0, 0, i + 1};
    return {KEY_OK, 0, 0, 0};
}
