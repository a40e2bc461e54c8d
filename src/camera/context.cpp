#include "camera/context.hpp"

#include <cstring>
#include <strings.h>

#include "base/util.hpp"

void context_init(context *cnt) {
    cnt->alg.noise = 255;
    cnt->lastrate = 25;
    cnt->track = track_template;
    output_init(&cnt->output);
}

context *context_new() {
    auto *cnt = static_cast<context *>(mymalloc(sizeof(context)));
    memset(cnt, 0, sizeof(context));
    context_init(cnt);
    return cnt;
}

unsigned short picmode_from_option(const char *output_normal)
{
    if (!output_normal)
        return PICMODE_OFF;
    if (!strcasecmp(output_normal, "on"))
        return PICMODE_ON;
    if (!strcasecmp(output_normal, "first"))
        return PICMODE_FIRST;
    if (!strcasecmp(output_normal, "best"))
        return PICMODE_BEST;
    if (!strcasecmp(output_normal, "center"))
        return PICMODE_CENTER;
    return PICMODE_OFF;
}

int boxmode_from_option(const char *locate)
{
    if (locate && !strcmp(locate, "on"))
        return BOXMODE_ON;
    if (locate && !strcmp(locate, "preview"))
        return BOXMODE_PREVIEW;
    return BOXMODE_OFF;
}
