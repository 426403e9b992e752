#include "driver/cli.h"

int main(int argc, char** argv) { return natjoin::run_cli(argc, argv); }
