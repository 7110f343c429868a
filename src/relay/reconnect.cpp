#include "reconnect.h"

#include <cstdlib>
#include <cstring>

#include "channel.h"
#include "clock.h"
#include "handoff.h"
#include "handover.h"
#include "hold.h"
#include "pending.h"
#include "settings.h"

static const char INITIALIZED[] = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

void build_replayed_initialize(buf *out) {
    static const char head[] = R"({"jsonrpc":"2.0","id":"quillmont-relay initialize","method":"initialize","params":)";
    json_range params = init_params();
    out->len = 0;
    buf_add(out, head, sizeof head - 1);
    buf_add(out, params.start, static_cast<size_t>(params.end - params.start));
    buf_add(out, "}", 1);
}

void replay_session() {
    send_hello();
    if (init_line) {
        buf replayed{};
        build_replayed_initialize(&replayed);
        forward_replayed_initialize(replayed.data, replayed.len);
        buf_free(&replayed);
        if (initialized_seen) forward(INITIALIZED);
    } else if (npending == 0) {
        // Nothing is owed, so no deadline runs. But if the hello itself lost
        // the channel again, the loss time must stand, or the next give-up
        // test would measure from time zero.
        if (chan >= 0) app_owes_from(0);
        return;
    }
    // The calls still in the table, in table order, until they are used up or
    // the channel is lost again; then the requests held while the app was
    // away, which came after them, in the order they came.
    for (int i = 0; i < npending && chan >= 0; i++)
        if (!pending[i].held_at) forward(pending[i].line);
    hold_send();
}

int64_t app_deadline() {
    // Without a channel the give-up is looked at only when an attempt is
    // due: the app is always tried once more first.
    int64_t at[] = {stall_deadline(), chan >= 0 ? give_up_deadline() : 0, chan < 0 ? next_try : 0,
                    chan < 0 ? hold_deadline() : 0};
    int64_t nearest = 0;
    for (int64_t t : at)
        if (t != 0 && (nearest == 0 || t < nearest)) nearest = t;
    return nearest;
}

void stall_check() {
    if (!due(stall_deadline(), now_ms())) return;
    note("the app took nothing for %ld ms; it is taken as gone", static_cast<long>(write_ms));
    drop_channel();
}

void end_of_pass_checks(char *read_buffer) {
    int64_t now = now_ms();
    if (chan >= 0) {
        if (due(give_up_deadline(), now))
            give_up("the app took the session but did not answer within the time", read_buffer);
        return;
    }
    if (refusals >= REFUSALS) {
        // Waiting out give_up_ms would only repeat the refusal, while the
        // client's first request goes unanswered.
        note("the app closed the channel right after the hello %d times: it refuses this relay (check console.key)",
             REFUSALS);
        give_up("the app refuses this relay", read_buffer);
    }
    // A held request is answered the moment its hold runs out, whenever the
    // next attempt is due.
    hold_expire(now);
    if (now < next_try) return;
    // The deadline is looked at only when an attempt is due, and before it.
    if (due(give_up_deadline(), now)) give_up("the app did not come back within the time", read_buffer);
    if (!open_channel()) return;
    note("the app's channel is back");
    replay_session();
}
