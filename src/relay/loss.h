// What becomes of the calls in flight when the channel to the app is lost.
#pragma once

// A call that may be sent again stays for the replay; any other may or may
// not have acted, so the client is told so at once ("interrupted") and the
// call is dropped. A held request was never sent, so it stays held.
void settle_calls_on_loss();
