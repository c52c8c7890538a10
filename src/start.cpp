/*
 * Passes the command line to sepcheck::program, whose return value becomes the exit status.
 */
#include "program.hpp"

int main(int argc, char *argv[]) {
    return sepcheck::program(argc, argv);
}
