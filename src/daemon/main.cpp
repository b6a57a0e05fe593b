/*
 * Hands the command line to daemonMain, whose return value becomes the exit status.
 */
#include "daemon/Daemon.h"

int main(int argc, char** argv) { return vel::daemonMain(argc, argv); }
