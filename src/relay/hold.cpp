#include "hold.h"

#include "channel.h"
#include "clock.h"
#include "pending.h"
#include "replies.h"
#include "schemas.h"
#include "settings.h"

// The place in the order of arrival that the next held request takes. The
// table moves entries when one is removed, so the order is kept beside them.
static uint64_t next_order = 1;

void hold_entry(int p, int64_t now) {
    pending[p].held_at = now;
    pending[p].held_order = next_order++;
}

int oldest_held() {
    int oldest = -1;
    for (int i = 0; i < npending; i++)
        if (pending[i].held_at != 0 && (oldest < 0 || pending[i].held_order < pending[oldest].held_order)) oldest = i;
    return oldest;
}

// The clock never goes back, so the request that arrived first is also the
// one whose hold runs out first.
int64_t hold_deadline() {
    int p = oldest_held();
    return p < 0 ? 0 : add_ms(pending[p].held_at, hold_ms);
}

void hold_expire(int64_t now) {
    for (int p; (p = oldest_held()) >= 0 && add_ms(pending[p].held_at, hold_ms) <= now;) {
        answer_error(pending[p].id, refusal_shape_of(pending[p]), "updating", UPDATING);
        pending_remove(p);
    }
}

void hold_send() {
    for (int p; chan >= 0 && (p = oldest_held()) >= 0;) {
        forward(pending[p].line);
        // A loss inside forward wrote none of the line, and settled the table
        // (moving entries): the request is still held, for the next channel.
        if (chan >= 0) pending[p].held_at = 0;
    }
}
