// The program's start routine: builds the static context, opens the first window and runs the
// desktop event loop until the last window closes.
#pragma once

namespace veldorn {

// Returns the process exit status.
int run(int argc, char** argv);

}  // namespace veldorn
