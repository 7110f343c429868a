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

void pending_add(const char *id, const char *id_end, const char *line, unsigned long n, int resend, int call,
                 const char *op, int kind) {
    size_t id_len = static_cast<size_t>(id_end - id);
    // The id and the line share one block, each with a terminating 0. Every
    // entry must hold both (the replay and the hand-over rely on them), and a
    // relay that cannot keep them cannot keep its promises either: it ends.
    char *block = static_cast<char *>(malloc(id_len + 1 + n + 1));
    if (!block) quit_failed("out of memory");
    memcpy(block, id, id_len);
    block[id_len] = 0;
    memcpy(block + id_len + 1, line, n);
    block[id_len + 1 + n] = 0;
    id_keys[npending] = id_key(id, id_len);
    pending_call *e = &pending[npending++];
    e->id = block;
    e->id_len = id_len;
    e->line = block + id_len + 1;
    e->resend = resend;
    e->call = call;
    e->kind = kind;
    size_t op_len = strnlen(op, sizeof e->op - 1);
    memcpy(e->op, op, op_len);
    e->op[op_len] = 0;
    e->held_at = 0;
    e->held_order = 0;
}

int pending_find(const char *id, const char *id_end) {
    size_t n = static_cast<size_t>(id_end - id);
    unsigned long long key = id_key(id, n);
    for (int i = 0; i < npending; i++) {
        if (id_keys[i] == key && pending[i].id_len == n && memcmp(pending[i].id, id, n) == 0) return i;
    }
    return -1;
}

int pending_settle(const char *id, const char *id_end) {
    int p = pending_find(id, id_end);
    if (p < 0) return -1;
    int kind = pending[p].kind;
    pending_remove(p);
    return kind;
}

void pending_remove(int p) {
    free(pending[p].id);  // the line lies in the same block
    npending--;
    pending[p] = pending[npending];
    id_keys[p] = id_keys[npending];
}
