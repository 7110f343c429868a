// Preloaded into quillmont-mcp, execve() fails with E2BIG, as for an
// environment past the system's limit, whenever the session text it would
// pass is longer than $SHIM_E2BIG_SESSION_OVER bytes. Every other exec goes
// to the real execve(): the smaller session text of a second try gets
// through, as it may on a system whose room was misjudged.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

extern "C" int execve(const char *path, char *const argv[], char *const envp[]) {
    using execve_fn = int (*)(const char *, char *const[], char *const[]);
    static execve_fn real = reinterpret_cast<execve_fn>(dlsym(RTLD_NEXT, "execve"));
    static const char name[] = "QUILLMONT_RELAY_SESSION_INIT=";
    const char *over = getenv("SHIM_E2BIG_SESSION_OVER");
    for (char *const *e = envp; over && *e; e++) {
        if (strncmp(*e, name, sizeof name - 1) == 0 && strlen(*e + sizeof name - 1) > strtoul(over, nullptr, 10)) {
            errno = E2BIG;
            return -1;
        }
    }
    return real(path, argv, envp);
}
