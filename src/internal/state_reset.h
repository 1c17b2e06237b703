// Test-only: puts the process-wide state back as it is when the library is
// loaded, so that tests run in any order and any subset in one process. The
// library never calls these, and none is exported.
#pragma once

// Stops the server, waits for its connection threads to end, then empties
// the registry (texts released), restores every setting and clears the
// last-error slot and the zero-copy switch. Returns how many connection
// threads there were to wait for. The host-side contract does not apply:
// call it only while no other thread uses the library.
int reset_state_for_tests();

// Test switch: whether connections quiet between requests are parked off
// their threads (default on); off, each waits on its own thread.
void srv_set_parking(int on);

// The parts, each owned by the file that keeps the state.
void roots_reset();
void cfg_reset();
void error_reset();
