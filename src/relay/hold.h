// Requests made while the app is away, held for it instead of refused at once
// (QUILLMONT_RELAY_HOLD_MS above 0). A held request is an entry of the
// pending table that has not been sent: it takes a slot, a cancellation
// removes it, and a hand-over carries it like any other call owed an answer.
// A request made while the app is away has reached no app, so sending it
// once the app is back can never run it twice.
#pragma once
#include <cstdint>

// Holds the entry at position p, which arrived at `now`: nothing is sent
// for it until the channel is back.
void hold_entry(int p, int64_t now);
// Position of the held entry that arrived first, or -1 when none is held.
int oldest_held();
// When the hold of the oldest held request runs out; 0 when none is held.
int64_t hold_deadline();
// Answers every held request whose hold has run out at `now`, oldest first,
// as a request made while the app is away is answered ("updating", in the
// shape its method allows), and removes it from the table.
void hold_expire(int64_t now);
// Sends the held requests to the app in the order they arrived, while the
// channel lasts; each one sent is a call in flight like any other.
void hold_send();
