// Ports on 127.0.0.1 for the services a test starts: one free now, and
// whether one takes connections yet.
#pragma once

namespace testing_support {

// A port no one listens on at this moment (the system's choice).
int FreeLoopbackPort();

// True when something accepts a connection on the port.
bool LoopbackPortAccepts(int port);

}  // namespace testing_support
