// The calls in flight: client requests accepted for the app whose answer has
// not come back yet.
#pragma once
#include <cstdint>

constexpr int MAX_PENDING = 256;

// What the relay itself reads in a call's answer as it passes on.
enum call_kind {
    CALL_PLAIN = 0,       // nothing
    CALL_INITIALIZE,      // the request of init_line: its answer is the initialize answer
    CALL_TOOLS_LIST,      // tools/list without a cursor: its tools replace those known to declare an output schema
    CALL_TOOLS_LIST_MORE  // tools/list with a cursor, a later page: its tools add to them
};

struct pending_call {
    char *id;              // exact JSON text of the request id, quotes included for a string
    char *line;            // the client's whole request line, without its newline
    int resend;            // 1: may be sent to the app again after a loss; 0: may have acted
    int call;              // 1: the method is exactly tools/call, whose refusals are tool results
    char op[64];           // the execute operation's name, empty when there is none
    int kind;              // a call_kind
    unsigned long id_len;  // length of id
    int64_t held_at;       // when it arrived while the app was away and was held, unsent; 0 when it is not held
    uint64_t held_order;   // its place in the order of arrival of held requests
};

// The entries in use are always pending[0 .. npending-1]; table order is that
// order. Removal moves the last entry into the freed slot.
extern pending_call pending[MAX_PENDING];
extern int npending;

// Adds an entry at position npending (the caller keeps npending below
// MAX_PENDING). The id is the range [id, id_end); line is copied up to its
// first n bytes; op is at most 63 bytes.
void pending_add(const char *id, const char *id_end, const char *line, unsigned long n, int resend, int call,
                 const char *op, int kind = CALL_PLAIN);
// Position of the first entry whose id text is exactly [id, id_end), or -1.
int pending_find(const char *id, const char *id_end);
// Settles the call that an answer (or a cancellation) with the id text
// [id, id_end) is for: the first entry with exactly that id text is removed.
// Returns its kind, or -1 when no entry has that id.
int pending_settle(const char *id, const char *id_end);
// Frees the entry at position p and moves the last entry into its slot.
void pending_remove(int p);
