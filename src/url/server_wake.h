// The web server thread's wake-up: an event descriptor in its poll set, so
// that it waits on its sockets for as long as the web server lets it and
// still serves a mailbox item or a stop at once.
#pragma once

// On the web server thread, before it serves: opens the descriptor and
// adds it to this thread's socket loop. False when it cannot.
bool server_wake_open();
// On the web server thread, at its end: takes the descriptor out of the
// loop and closes it; a wake from then on does nothing.
void server_wake_close();
// From any thread, after posting an item or asking for a stop: ends the
// server thread's current wait, or its next one.
void server_wake();
