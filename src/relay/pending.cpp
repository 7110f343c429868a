#include "pending.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "buffers.h"

pending_call pending[MAX_PENDING];
int npending;

// A hash of each entry's id, kept beside the table in the same order, and an
// index from the hash to the entries: an answer finds its call among hundreds
// in flight in a probe or two instead of a walk of the table. The index is
// open addressing with linear probing, at most half full; a slot holds an
// entry's position + 1, and 0 when it is empty.
static unsigned long long id_keys[MAX_PENDING];
constexpr unsigned INDEX_SIZE = 2 * MAX_PENDING;
static_assert((INDEX_SIZE & (INDEX_SIZE - 1)) == 0, "the index's size is a power of two");
static short index_slots[INDEX_SIZE];

static unsigned home_of(unsigned long long key) { return static_cast<unsigned>(key ^ (key >> 32)) & (INDEX_SIZE - 1); }

static void index_insert(int p) {
    unsigned h = home_of(id_keys[p]);
    while (index_slots[h]) h = (h + 1) & (INDEX_SIZE - 1);
    index_slots[h] = static_cast<short>(p + 1);
}

// The slot that holds entry p, which is indexed.
static unsigned index_slot_of(int p) {
    unsigned h = home_of(id_keys[p]);
    while (index_slots[h] != p + 1) h = (h + 1) & (INDEX_SIZE - 1);
    return h;
}

// Empties slot h and moves back the entries after it that probed past it,
// so that every probe still reaches its entry before an empty slot.
static void index_erase(unsigned h) {
    index_slots[h] = 0;
    for (unsigned j = (h + 1) & (INDEX_SIZE - 1); index_slots[j]; j = (j + 1) & (INDEX_SIZE - 1)) {
        unsigned home = home_of(id_keys[index_slots[j] - 1]);
        // The entry at j stays when its home lies cyclically in (h, j].
        bool stays = h < j ? home > h && home <= j : home > h || home <= j;
        if (stays) continue;
        index_slots[h] = index_slots[j];
        index_slots[j] = 0;
        h = j;
    }
}

// Each entry's id and line share one block. Most calls are short, so their
// blocks come from a fixed set of slots, one per possible entry, taken and
// given back in last-out order (the same few stay warm); a longer call's block
// comes from malloc. The set lies in zeroed storage, so a slot takes memory
// only once it is first used.
constexpr size_t SLOT_SIZE = 256;
static char slots[MAX_PENDING][SLOT_SIZE];
static short free_slots[MAX_PENDING];  // the slots not in use, the next one last
static int nfree = -1;                 // -1 until the list is first made

static char *block_for(size_t size) {
    if (nfree < 0)
        for (nfree = 0; nfree < MAX_PENDING; nfree++) free_slots[nfree] = static_cast<short>(MAX_PENDING - 1 - nfree);
    if (size <= SLOT_SIZE && nfree > 0) return slots[free_slots[--nfree]];
    char *block = static_cast<char *>(malloc(size));
    // Every entry must hold its id and line (the replay and the hand-over
    // rely on them), and a relay that cannot keep them cannot keep its
    // promises either: it ends.
    if (!block) quit_failed("out of memory");
    return block;
}

static void block_free(char *block) {
    // Compared as integers: only a pointer into the set may be compared with
    // its bounds as a pointer.
    auto at = reinterpret_cast<uintptr_t>(block), first = reinterpret_cast<uintptr_t>(slots[0]);
    if (at - first < sizeof slots)
        free_slots[nfree++] = static_cast<short>((at - first) / SLOT_SIZE);
    else
        free(block);
}

static unsigned long long id_key(const char *id, size_t n) {
    unsigned long long h = 14695981039346656037ull ^ n;  // FNV-1a, seeded with the length
    for (size_t i = 0; i < n; i++) h = (h ^ static_cast<unsigned char>(id[i])) * 1099511628211ull;
    return h;
}

void pending_add(const char *id, const char *id_end, const char *line, unsigned long n, int resend, int call,
                 const char *op, int kind) {
    size_t id_len = static_cast<size_t>(id_end - id);
    // The id and the line, each with a terminating 0.
    char *block = block_for(id_len + 1 + n + 1);
    memcpy(block, id, id_len);
    block[id_len] = 0;
    memcpy(block + id_len + 1, line, n);
    block[id_len + 1 + n] = 0;
    id_keys[npending] = id_key(id, id_len);
    index_insert(npending);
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
    // Every entry with this id text lies on the probe; the first in table order counts.
    int first = -1;
    for (unsigned h = home_of(key); index_slots[h]; h = (h + 1) & (INDEX_SIZE - 1)) {
        int i = index_slots[h] - 1;
        if (id_keys[i] == key && pending[i].id_len == n && memcmp(pending[i].id, id, n) == 0 &&
            (first < 0 || i < first))
            first = i;
    }
    return first;
}

int pending_settle(const char *id, const char *id_end) {
    int p = pending_find(id, id_end);
    if (p < 0) return -1;
    int kind = pending[p].kind;
    pending_remove(p);
    return kind;
}

void pending_remove(int p) {
    block_free(pending[p].id);  // the line lies in the same block
    index_erase(index_slot_of(p));
    if (p != npending - 1) index_slots[index_slot_of(npending - 1)] = static_cast<short>(p + 1);
    npending--;
    pending[p] = pending[npending];
    id_keys[p] = id_keys[npending];
}
