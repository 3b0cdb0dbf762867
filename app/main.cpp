// Entry point of the vel-dorn desktop program.
#include "app/run.hpp"

int main(int argc, char** argv) { return veldorn::run(argc, argv); }
