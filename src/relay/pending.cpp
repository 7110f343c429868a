#include "pending.h"

#include <cstdlib>
#include <cstring>

#include "buffers.h"

pending_call pending[MAX_PENDING];
int npending;

// A hash of each entry's id, kept beside the table in the same order: finding
// an answer's call among hundreds in flight then reads one small array instead
// of every entry's id.
static unsigned long long id_keys[MAX_PENDING];

static unsigned long long id_key(const char *id, size_t n) {
    unsigned long long h = 14695981039346656037ull ^ n;  // FNV-1a, seeded with the length
    for (size_t i = 0; i < n; i++) h = (h ^ static_cast<unsigned char>(id[i])) * 1099511628211ull;
    return h;
}

// A heap copy of n bytes and a terminating 0. Every entry must hold its id and
// its line (the replay and the hand-over rely on both), and a relay that cannot
// keep them cannot keep its promises either: it ends at once.
static char *copy_or_die(const char *s, size_t n) {
    char *c = static_cast<char *>(malloc(n + 1));
    if (!c) quit_failed("out of memory");
    memcpy(c, s, n);
    c[n] = 0;
    return c;
}

void pending_add(const char *id, const char *id_end, const char *line, unsigned long n, int resend, int call,
                 const char *op) {
    id_keys[npending] = id_key(id, static_cast<size_t>(id_end - id));
    pending_call *e = &pending[npending++];
    e->id_len = static_cast<unsigned long>(id_end - id);
    e->id = copy_or_die(id, e->id_len);
    e->line = copy_or_die(line, n);
    e->resend = resend;
    e->call = call;
    size_t op_len = strnlen(op, sizeof e->op - 1);
    memcpy(e->op, op, op_len);
    e->op[op_len] = 0;
}

int pending_find(const char *id, const char *id_end) {
    size_t n = static_cast<size_t>(id_end - id);
    unsigned long long key = id_key(id, n);
    for (int i = 0; i < npending; i++) {
        if (id_keys[i] == key && pending[i].id_len == n && memcmp(pending[i].id, id, n) == 0) return i;
    }
    return -1;
}

void pending_remove(int p) {
    free(pending[p].id);
    free(pending[p].line);
    npending--;
    pending[p] = pending[npending];
    id_keys[p] = id_keys[npending];
}
