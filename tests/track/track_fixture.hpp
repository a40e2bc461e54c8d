#pragma once
// A camera context with default options for the tracking tests.

#include <cstdlib>
#include <unistd.h>

#include "conf/conf.hpp"
#include "conf/config.hpp"
#include "camera/context.hpp"

struct tracked_context {
    context *cnt;
    bool owns_dev = false; // close track.dev at the end (serial lines)

    tracked_context() {
        cnt = context_new();
        cnt->conf = conf_template;
        malloc_strings(cnt);
    }
    ~tracked_context() {
        if (owns_dev && cnt->track.dev >= 0) close(cnt->track.dev);
        conf_free_strings(cnt);
        free(cnt);
    }
    tracked_context(const tracked_context &) = delete;
    tracked_context &operator=(const tracked_context &) = delete;

    // Sets an option, checked as when it is read from a file.
    void set(const char *name, const char *value) { context_set_own_option(cnt, name, value); }
};

inline images picture(int width, int height) {
    images imgs{};
    imgs.width = width;
    imgs.height = height;
    return imgs;
}

inline coord centre(int x, int y) {
    coord c{};
    c.x = x;
    c.y = y;
    return c;
}
