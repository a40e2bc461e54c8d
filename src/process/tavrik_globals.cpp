/*
 * Holds the process-wide context list, which stays null until start-up sets it.
 */
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "camera/context.hpp"
#include "process/tavrik.hpp"

context **cnt_list = nullptr;

