#include "loss.h"

#include <cstdio>

#include "pending.h"
#include "replies.h"
#include "schemas.h"

void settle_calls_on_loss() {
    // The walk runs from the end, so the entry that a removal moves into a
    // slot has been visited already.
    for (int i = npending - 1; i >= 0; i--) {
        if (pending[i].resend || pending[i].held_at) continue;
        char message[256];
        snprintf(message, sizeof message,
                 "the app restarted while %s ran, so it may or may not have acted; read the state (service_status, "
                 "consoles) before calling again",
                 pending[i].op[0] ? pending[i].op : "this call");
        answer_error(pending[i].id, refusal_shape_of(pending[i]), "interrupted", message);
        pending_remove(i);
    }
}
