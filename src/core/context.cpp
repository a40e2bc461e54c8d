#include "core/context.hpp"

#include <cstring>

#include "core/util.hpp"

void context_init(context *cnt)
{
    cnt->noise = 255;
    cnt->lastrate = 25;
    cnt->track = track_template;
    cnt->pipe = -1;
    cnt->mpipe = -1;
    // No stream server yet: stopping one must not close descriptor 0.
    cnt->webcam.socket = -1;
}

context *context_new()
{
    auto *cnt = static_cast<context *>(mymalloc(sizeof(context)));
    memset(cnt, 0, sizeof(context));
    context_init(cnt);
    return cnt;
}
