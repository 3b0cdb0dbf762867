// Entry point of the vel-dorn desktop program. A write to a pipe or socket whose reader has gone
// fails with an error instead of ending the process.
#include <signal.h>

#include "app/run.hpp"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return veldorn::run(argc, argv);
}
