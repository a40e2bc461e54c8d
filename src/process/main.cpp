/*
 * Hands the arguments to tavrik_main and exits with its result.
 */
#include "process/tavrik.hpp"

int main(int argc, char **argv) {
    return tavrik_main(argc, argv);
}
