#include "pending.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

pending_call pending[MAX_PENDING];
int npending;

// A heap copy of n bytes and a terminating 0. Every entry must hold its id and
// its line (the replay and the hand-over rely on both), and a relay that cannot
// keep them cannot keep its promises either: it ends at once, silently.
static char *copy_or_die(const char *s, size_t n) {
    char *c = static_cast<char *>(malloc(n + 1));
    if (!c) _exit(70);
    memcpy(c, s, n);
    c[n] = 0;
    return c;
}

void pending_add(const char *id, const char *id_end, const char *line, unsigned long n, int resend, const char *op) {
    pending_call *e = &pending[npending++];
    e->id_len = static_cast<unsigned long>(id_end - id);
    e->id = copy_or_die(id, e->id_len);
    e->line = copy_or_die(line, n);
    e->resend = resend;
    size_t op_len = strnlen(op, sizeof e->op - 1);
    memcpy(e->op, op, op_len);
    e->op[op_len] = 0;
}

int pending_find(const char *id, const char *id_end) {
    size_t n = static_cast<size_t>(id_end - id);
    for (int i = 0; i < npending; i++) {
        if (pending[i].id_len == n && memcmp(pending[i].id, id, n) == 0) return i;
    }
    return -1;
}

void pending_remove(int p) {
    free(pending[p].id);
    free(pending[p].line);
    npending--;
    pending[p] = pending[npending];
}
