/*
 * Runs the client with the process's arguments and exits with its result.
 */
#include "client/ClientMain.h"

int main(int argc, char** argv) {
    return rideze::RunClient(argc, argv);
}
